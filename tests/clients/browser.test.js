// Headless Chromium, driven by playwright-core, against the running service.
// Each page is a document served as if from a public https origin; the
// browser's own cross-origin checks decide what a page may read or post.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { browserReady, expectStreamRefused, openDashboards, shownMessages, stopBrowserAndService } from './lib/chromium.js';
import {
  assertResultEvent,
  baseUrl,
  eventsAllowedOrigin,
  foreignOrigin,
  makePayload,
  receivedLine,
  startService,
  webhookAllowedOrigin,
} from './lib/service.js';

const origins = [eventsAllowedOrigin, webhookAllowedOrigin, foreignOrigin];


// The requests a page sends and the replies it receives, preflights
// included, as the browser's network layer reports them.
async function watchNetwork(context, page) {
  const seen = { requests: [], responses: [] };
  const session = await context.newCDPSession(page);
  session.on('Network.requestWillBeSent', ({ type, request }) =>
    seen.requests.push({ type, method: request.method, url: request.url }),
  );
  session.on('Network.responseReceived', ({ type, response }) =>
    seen.responses.push({ type, url: response.url, status: response.status, headers: response.headers }),
  );
  await session.send('Network.enable');
  return seen;
}

function header(headers, name) {
  const key = Object.keys(headers).find((k) => k.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : headers[key];
}

describe('headless Chromium', { timeout: 120000 }, () => {
  let service;
  let browser;
  let pages;
  let consoleLines;
  const network = {};
  let dashboard;

  const dashboardMessages = (count) => shownMessages(dashboard, count);

  before(async () => {
    // While a route is active Playwright answers cross-origin preflights
    // itself; openPages ends its routes, so every request from here on
    // reaches the browser's network stack.
    let context;
    ({ service, browser, context, pages, consoleLines } = await openDashboards(origins));
    if (!context) return;
    for (const origin of origins) network[origin] = await watchNetwork(context, pages[origin]);

    dashboard = pages[eventsAllowedOrigin];
    const mark = service.log.mark();
    await dashboard.evaluate(() => window.openStream());
    assert.deepEqual(await dashboardMessages(1), ['{"type":"connected"}']);
    await service.log.waitFor('New SSE client connected. Total: 1', { from: mark });
  });

  after(() => stopBrowserAndService({ service, browser }));

  // Posts from the webhook origin's page and waits until the dashboard shows it.
  async function postAllowed(payload, shownBefore) {
    const poster = pages[webhookAllowedOrigin];
    const before = Date.now();
    const reply = await poster.evaluate((p) => window.post(p), payload);
    assert.deepEqual(reply, { status: 200, text: 'OK' });
    const shown = await dashboardMessages(shownBefore + 1);
    assertResultEvent(assert, JSON.parse(shown[shownBefore]), payload, { before, after: Date.now() });
    return shown;
  }

  test('the events origin shows a result posted from the webhook origin after a real preflight', async (t) => {
    if (!browserReady(t)) return;
    const shownBefore = (await dashboardMessages(1)).length;
    const requestsBefore = network[webhookAllowedOrigin].responses.length;
    const mark = service.log.mark();
    const payload = makePayload('browser');

    await postAllowed(payload, shownBefore);

    // The preflight went to the service and was answered there: 204 with
    // the cross-origin headers, and nothing in the log for it.
    const replies = network[webhookAllowedOrigin].responses.slice(requestsBefore);
    const preflight = replies.find((r) => r.type === 'Preflight');
    assert.ok(preflight, `no preflight seen: ${JSON.stringify(replies)}`);
    assert.equal(preflight.url, `${baseUrl}/webhook`);
    assert.equal(preflight.status, 204);
    assert.equal(header(preflight.headers, 'Access-Control-Allow-Origin'), webhookAllowedOrigin);
    assert.equal(header(preflight.headers, 'Access-Control-Allow-Methods'), 'POST, OPTIONS');
    assert.equal(header(preflight.headers, 'Access-Control-Allow-Headers'), 'Content-Type');
    assert.ok(replies.some((r) => r.type === 'Fetch' && r.status === 200));
    await sleep(200);
    assert.deepEqual(service.log.since(mark), [receivedLine(payload)]);
  });

  for (const origin of [webhookAllowedOrigin, foreignOrigin]) {
    test(`a page of ${origin} cannot read the stream`, async (t) => {
      if (!browserReady(t)) return;
      const page = pages[origin];
      await expectStreamRefused({
        page,
        origin,
        service,
        consoleLines,
        why: `The 'Access-Control-Allow-Origin' header has a value '${eventsAllowedOrigin}'`,
      });

      // A result that the dashboard receives never reaches this page.
      const shown = (await dashboardMessages(1)).length;
      await postAllowed(makePayload('stream-refused'), shown);
      await sleep(200);
      assert.deepEqual(await page.evaluate(() => window.messages), []);
      assert.equal(await page.locator('#events li').count(), 0);
    });
  }

  for (const origin of [eventsAllowedOrigin, foreignOrigin]) {
    test(`a page of ${origin} cannot post`, async (t) => {
      if (!browserReady(t)) return;
      const page = pages[origin];
      const shownBefore = (await dashboardMessages(1)).length;
      const responsesBefore = network[origin].responses.length;
      const mark = service.log.mark();
      const refused = makePayload('post-refused');

      const reply = await page.evaluate((p) => window.post(p), refused);
      assert.equal(reply.error, 'TypeError', JSON.stringify(reply));
      await sleep(1000);
      const webhookLines = service.log.since(mark).filter((line) => !/SSE client (dis)?connected/i.test(line));
      assert.deepEqual(webhookLines, [], 'the refused POST reached the service');
      assert.equal((await dashboardMessages(1)).length, shownBefore, 'the refused post reached the stream');

      // Refused by the cross-origin check of the preflight, which the service answered.
      assert.ok(
        consoleLines[origin].some(
          (line) =>
            line.includes(`'${baseUrl}/webhook' from origin '${origin}' has been blocked by CORS policy: `) &&
            line.includes(`Response to preflight request doesn't pass access control check: `) &&
            line.includes(`The 'Access-Control-Allow-Origin' header has a value '${webhookAllowedOrigin}'`),
        ),
        `no refused preflight in the console:\n${consoleLines[origin].join('\n')}`,
      );
      const replies = network[origin].responses.slice(responsesBefore);
      assert.deepEqual(
        replies.map((r) => [r.type, r.status, header(r.headers, 'Access-Control-Allow-Methods')]),
        [['Preflight', 204, 'POST, OPTIONS']],
      );

      // The stream is still live: the next result it shows is the next allowed post.
      const control = makePayload('after-refused');
      await postAllowed(control, shownBefore);
    });
  }

  // Last, since it replaces the service: SIGTERM ends the dashboard's stream
  // cleanly, its EventSource reconnects by itself to the next instance once
  // that is up, and what was posted in between never reaches it.
  test('across a restart the dashboard reconnects and misses only what was posted while down', async (t) => {
    if (!browserReady(t)) return;
    const shownBefore = (await dashboardMessages(1)).length;
    const errorsBefore = await dashboard.evaluate(() => window.streamErrors.length);
    await service.stop();
    assert.deepEqual(await service.exited, { code: 0, signal: null }, service.log.lines.join('\n'));
    await service.log.waitFor('Shutting down: SIGTERM');
    // The end of the stream makes the EventSource reconnect, not close.
    await dashboard.waitForFunction((n) => window.streamErrors.length > n, errorsBefore, { timeout: 5000 });
    assert.equal(await dashboard.evaluate(() => window.source.readyState), 0, 'EventSource not reconnecting');

    const whileDown = await pages[webhookAllowedOrigin].evaluate((p) => window.post(p), makePayload('while-down'));
    assert.equal(whileDown.error, 'TypeError', JSON.stringify(whileDown));

    service = await startService();
    const shown = await dashboard.waitForFunction(
      (n) => document.querySelectorAll('#events li').length > n, shownBefore, { timeout: 15000 },
    ).then(() => dashboardMessages(shownBefore + 1));
    assert.equal(shown[shownBefore], '{"type":"connected"}', 'the first message after the restart is not the greeting');
    await service.log.waitFor('New SSE client connected. Total: 1');
    assert.equal(await dashboard.evaluate(() => window.source.readyState), 1);
    await sleep(100);
    await postAllowed(makePayload('after-restart'), shownBefore + 1);
  });
});
