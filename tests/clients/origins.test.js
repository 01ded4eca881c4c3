// Headless Chromium against the service started with a list of stream
// origins: a dashboard served from a listed origin reads the stream, one
// from the built-in origin (no longer listed) is refused by the browser, and
// the service's log names its origin and the setting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromiumPath, dashboardHtml, launchChromium, openPages, playwright, shownMessages } from './lib/chromium.js';
import {
  assertResultEvent,
  baseUrl,
  eventsAllowedOrigin,
  makePayload,
  requireOrSkip,
  startService,
} from './lib/service.js';

const listedOrigin = 'https://second-dashboard.example.net';
const origins = [listedOrigin, eventsAllowedOrigin];

async function postResult(payload) {
  const response = await fetch(`${baseUrl}/webhook`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload),
  });
  assert.equal(response.status, 200);
}

describe('headless Chromium with WEBHOOK_SSE_EVENTS_ORIGINS', { timeout: 120000 }, () => {
  let service;
  let browser;
  let pages;
  let consoleLines;

  before(async () => {
    if (!playwright || !chromiumPath) return;
    service = await startService({ env: { WEBHOOK_SSE_EVENTS_ORIGINS: listedOrigin } });
    browser = await launchChromium();
    const context = await browser.newContext();
    context.setDefaultTimeout(10000);
    ({ pages, consoleLines } = await openPages(context, origins, dashboardHtml));
  });

  after(async () => {
    try {
      await browser?.close();
    } finally {
      await service?.stop();
    }
  });

  function ready(t) {
    return (
      requireOrSkip(t, 'npm package playwright-core', playwright) &&
      requireOrSkip(t, 'chromium on PATH', chromiumPath)
    );
  }

  test('a dashboard on the listed origin reads the stream and its results', async (t) => {
    if (!ready(t)) return;
    const page = pages[listedOrigin];
    await page.evaluate(() => window.openStream());
    assert.deepEqual(await shownMessages(page, 1), ['{"type":"connected"}']);
    await sleep(50);
    const payload = makePayload('listed-origin');
    const before = Date.now();
    await postResult(payload);
    const shown = await shownMessages(page, 2);
    assertResultEvent(assert, JSON.parse(shown[1]), payload, { before, after: Date.now() });
    assert.deepEqual(await page.evaluate(() => window.streamErrors), []);
  });

  test('a dashboard on the built-in origin, not listed, is refused', async (t) => {
    if (!ready(t)) return;
    const page = pages[eventsAllowedOrigin];
    const mark = service.log.mark();
    await page.evaluate(() => window.openStream());
    // The request reaches the service, which says what to set; the browser
    // refuses the reply.
    await service.log.waitFor(/^New SSE client connected\. Total: \d+$/, { from: mark });
    await service.log.waitFor(
      `Origin ${eventsAllowedOrigin} is not allowed for /events; add it to WEBHOOK_SSE_EVENTS_ORIGINS`,
      { from: mark },
    );
    await page.waitForFunction(() => window.streamErrors.length > 0, null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => window.source.readyState), 2, 'EventSource not closed');
    assert.ok(
      consoleLines[eventsAllowedOrigin].some(
        (line) =>
          line.includes(`'${baseUrl}/events' from origin '${eventsAllowedOrigin}' has been blocked by CORS policy: `) &&
          line.includes(`No 'Access-Control-Allow-Origin' header is present`),
      ),
      `no CORS refusal in the console:\n${consoleLines[eventsAllowedOrigin].join('\n')}`,
    );
    await postResult(makePayload('not-listed'));
    await sleep(200);
    assert.deepEqual(await page.evaluate(() => window.messages), []);
  });
});
