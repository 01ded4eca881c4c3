// Headless Chromium's own EventSource on a private service with topics: two
// dashboards, each opening /events?topic=<its topic>&access_token=<a token
// whose topics claim names that topic>, show only their own topic's results
// while both topics are posted to; a page whose token's claim leaves out
// the topic it asks for is refused (403), and its EventSource closes for
// good. The pages are served as if from the service's own origin, so that
// only the token decides.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { browserReady, launchChromium, stopBrowserAndService } from './lib/chromium.js';
import { baseUrl, postContent, startService } from './lib/service.js';
import { eventsSecret, mintTokens } from './lib/tokens.js';

function pageHtml(streamUrl) {
  return `<!doctype html>
<meta charset="utf-8">
<title>results</title>
<ul id="events"></ul>
<script>
  window.errors = [];
  const source = window.source = new EventSource(${JSON.stringify(streamUrl)});
  source.onmessage = (event) => {
    const item = document.createElement('li');
    item.textContent = event.data;
    document.getElementById('events').append(item);
  };
  source.onerror = () => window.errors.push(source.readyState);
</script>
`;
}

async function post(topic, content) {
  assert.equal(await postContent('browser-topics', content, `?topic=${encodeURIComponent(topic)}`), 200);
}

// What `page` shows: 'greeting', or each result as "topic content".
async function shown(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#events li').length >= n, count, { timeout: 5000 });
  const texts = await page.$$eval('#events li', (items) => items.map((item) => item.textContent));
  return texts.map((text) => {
    const data = JSON.parse(text);
    return data.type === 'connected' ? 'greeting' : `${data.topic} ${data.content}`;
  });
}

describe('headless Chromium on private topics', { timeout: 120000 }, () => {
  let service;
  let browser;

  after(() => stopBrowserAndService({ service, browser }));

  test('each dashboard shows only the topic its token names; one asking outside it is refused', async (t) => {
    if (!browserReady(t)) return;
    const [tokenA, tokenB] = await mintTokens([{ topics: ['team-a/api'] }, { topics: ['team-b/*'] }]);
    service = await startService({ env: { WEBHOOK_SSE_TOPICS: '1', WEBHOOK_SSE_EVENTS_KEY: eventsSecret } });
    browser = await launchChromium();
    const context = await browser.newContext();
    context.setDefaultTimeout(15000);
    const streams = {
      a: `${baseUrl}/events?topic=team-a/api&access_token=${tokenA}`,
      b: `${baseUrl}/events?topic=team-b/*&access_token=${tokenB}`,
      // Team B's token, asking for team A's topic.
      intruder: `${baseUrl}/events?topic=team-a/api&access_token=${tokenB}`,
    };
    for (const [name, url] of Object.entries(streams))
      await context.route(`${baseUrl}/page-${name}`, (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHtml(url) }),
      );
    const mark = service.log.mark();
    const pages = {};
    for (const name of Object.keys(streams)) {
      pages[name] = await context.newPage();
      await pages[name].goto(`${baseUrl}/page-${name}`);
    }
    await context.unrouteAll({ behavior: 'wait' });

    for (const name of ['a', 'b']) assert.deepEqual(await shown(pages[name], 1), ['greeting'], name);
    await service.log.waitFor('New SSE client connected. Total: 2', { from: mark });
    await new Promise((resolve) => setTimeout(resolve, 100));
    await post('team-a/api', 'a1');
    await post('team-b/web', 'b1');
    await post('team-a/api/v2', 'not-for-a');
    await post('team-b', 'not-for-b');
    await post('team-a/api', 'a2');
    await post('team-b/x/y', 'b2');

    const seenA = await shown(pages.a, 3);
    const seenB = await shown(pages.b, 3);
    t.diagnostic(`page a showed: ${JSON.stringify(seenA)}`);
    t.diagnostic(`page b showed: ${JSON.stringify(seenB)}`);
    assert.deepEqual(seenA, ['greeting', 'team-a/api a1', 'team-a/api a2']);
    assert.deepEqual(seenB, ['greeting', 'team-b/web b1', 'team-b/x/y b2']);

    const intruder = pages.intruder;
    await intruder.waitForFunction(() => window.errors.length > 0, null, { timeout: 5000 });
    assert.equal(await intruder.evaluate(() => window.source.readyState), 2, 'the refused EventSource is not closed');
    assert.equal(await intruder.$$eval('#events li', (items) => items.length), 0);
    t.diagnostic(`refused page showed ${await intruder.$$eval('#events li', (items) => items.length)} messages`);
    await service.log.waitFor(/^Forbidden stream from 127\.0\.0\.1:\d+: "team-a\/api" lies outside the token's topics$/, {
      from: mark,
    });
    // Nothing more reached either dashboard after the intruder's refusal.
    assert.equal((await shown(pages.a, 3)).length, 3);
    assert.equal((await shown(pages.b, 3)).length, 3);
  });
});
