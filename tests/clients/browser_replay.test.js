// Headless Chromium's own EventSource with replay on: the service is killed
// and started again while the page holds the stream, and the browser's
// reconnect, with the Last-Event-ID it keeps by itself, brings the events
// posted in the gap, once each, in order. The page is served as if from the
// service's own origin: a page of another origin (the dashboard's) saw its
// EventSource closed for good at the cut, with no reconnect made, so that
// case shows nothing about replay.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { browserReady, launchChromium, stopBrowserAndService } from './lib/chromium.js';
import { baseUrl, postContent, startService } from './lib/service.js';

const pageHtml = `<!doctype html>
<meta charset="utf-8">
<title>results</title>
<script>
  window.messages = [];
  window.errors = 0;
  const source = window.source = new EventSource(${JSON.stringify(`${baseUrl}/events`)});
  source.onmessage = (event) => window.messages.push({ data: event.data, lastEventId: event.lastEventId });
  source.onerror = () => (window.errors += 1);
</script>
`;

async function post(content) {
  assert.equal(await postContent('browser-replay', content), 200);
}

describe('headless Chromium with replay', { timeout: 120000 }, () => {
  const env = { WEBHOOK_SSE_REPLAY: '100' };
  let service;
  let browser;

  after(() => stopBrowserAndService({ service, browser }));

  test('resumes across a restart of the service with the events posted in the gap', async (t) => {
    if (!browserReady(t)) return;
    service = await startService({ env });
    browser = await launchChromium();
    const context = await browser.newContext();
    context.setDefaultTimeout(15000);
    await context.route(`${baseUrl}/page`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHtml }),
    );
    // The page opens its stream as it loads.
    let mark = service.log.mark();
    const page = await context.newPage();
    await page.goto(`${baseUrl}/page`);
    // With a route in place Playwright intercepts every request of the
    // page; from here on they reach the browser's own network stack.
    await context.unrouteAll({ behavior: 'wait' });
    const messages = async (count) => {
      await page.waitForFunction((n) => window.messages.length >= n, count);
      return page.evaluate(() => window.messages);
    };

    await messages(1);
    await service.log.waitFor('New SSE client connected. Total: 1', { from: mark });
    await new Promise((resolve) => setTimeout(resolve, 100));
    await post('a1');
    await post('a2');
    const lastId = (await messages(3))[2].lastEventId;
    assert.match(lastId, /^\d+-2$/);

    await service.stop();
    service = await startService({ env });
    mark = service.log.mark();
    for (const content of ['b1', 'b2', 'b3']) await post(content);
    const seen = await messages(7).catch(async (error) => {
      const state = await page.evaluate(() => ({ messages: window.messages, errors: window.errors, state: window.source.readyState }));
      throw new Error(`${error.message}; page: ${JSON.stringify(state)}; log: ${service.log.since(mark).join(' | ')}`);
    });
    await service.log.waitFor(`events: Last-Event-ID "${lastId}" is not retained; replaying all 3 retained events`, {
      from: mark,
    });

    const contents = seen.map((m) => (m.data.includes('"connected"') ? 'greeting' : JSON.parse(m.data).content));
    assert.deepEqual(contents, ['greeting', 'a1', 'a2', 'greeting', 'b1', 'b2', 'b3']);
    const prefix = seen[4].lastEventId.split('-')[0];
    assert.notEqual(prefix, lastId.split('-')[0]);
    assert.deepEqual(
      seen.slice(4).map((m) => m.lastEventId),
      [`${prefix}-1`, `${prefix}-2`, `${prefix}-3`],
    );
    assert.ok((await page.evaluate(() => window.errors)) >= 1, 'the restart was seen as a lost connection');
  });
});
