// Headless Chromium against the service started with a list of stream
// origins: a dashboard served from a listed origin reads the stream, one
// from the built-in origin (no longer listed) is refused by the browser, and
// the service's log names its origin and the setting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { browserReady, expectStreamRefused, openDashboards, shownMessages, stopBrowserAndService } from './lib/chromium.js';
import { assertResultEvent, baseUrl, eventsAllowedOrigin, makePayload } from './lib/service.js';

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
    ({ service, browser, pages, consoleLines } = await openDashboards(origins, {
      env: { WEBHOOK_SSE_EVENTS_ORIGINS: listedOrigin },
    }));
  });

  after(() => stopBrowserAndService({ service, browser }));

  test('a dashboard on the listed origin reads the stream and its results', async (t) => {
    if (!browserReady(t)) return;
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
    if (!browserReady(t)) return;
    const page = pages[eventsAllowedOrigin];
    await expectStreamRefused({
      page,
      origin: eventsAllowedOrigin,
      service,
      consoleLines,
      why: `No 'Access-Control-Allow-Origin' header is present`,
      logLine: `Origin ${eventsAllowedOrigin} is not allowed for /events; add it to WEBHOOK_SSE_EVENTS_ORIGINS`,
    });
    await postResult(makePayload('not-listed'));
    await sleep(200);
    assert.deepEqual(await page.evaluate(() => window.messages), []);
  });
});
