// examples/dashboard served at / by the rendered nginx (--dashboard) on a
// stock Debian layout, read by headless Chromium, in front of the only
// instance with replay on, in a network namespace of its own
// (tests/deploy/in-own-network). Posts go through nginx steadily while the
// instance is stopped for 5 s, and again for 50 ms: every post answered 200
// must be shown once, in order. Without nginx's retry answer the browser's
// EventSource would give up at the first 502 of the outage.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { chromiumPath, launchChromium, playwright } from '../clients/lib/chromium.js';
import { makePayload, requireOrSkip, startService } from '../clients/lib/service.js';
import { copyStockLayout, renderInto, repository, startNginx, stockPresent } from './lib/nginx.js';

const relay = 'http://127.0.0.1';
const env = { WEBHOOK_SSE_REPLAY: '1000' };
const postPauseMs = 20;

// One post through nginx; resolves to its status.
async function post(payload) {
  const response = await fetch(`${relay}/webhook`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload),
    signal: AbortSignal.timeout(5000),
  });
  await response.arrayBuffer();
  return response.status;
}

// Posts through nginx one after another until stopped; keeps the content of
// each post answered 200, in the order they were answered.
function startPosting(label) {
  const accepted = [];
  let refused = 0;
  let running = true;
  const done = (async () => {
    for (let n = 0; running && n < 2000; n++) {
      const content = `${label}-${n}`;
      try {
        if ((await post(makePayload('dashboard', { content }))) === 200) accepted.push(content);
        else refused += 1;
      } catch {
        refused += 1;
      }
      await sleep(postPauseMs);
    }
  })();
  return {
    accepted,
    async stop() {
      running = false;
      await done;
      return { accepted, refused };
    },
  };
}

// The contents the page shows, oldest first (the table has the newest on top).
const shownContents = (page) =>
  page.$$eval('#results tr', (rows) => rows.map((row) => row.cells[4].textContent).reverse());

// Every state the page's status shows, in order, from now on.
const recordStates = (page) =>
  page.evaluate(() => {
    const view = document.getElementById('state');
    window.states = [view.dataset.state];
    new MutationObserver(() => {
      if (window.states.at(-1) !== view.dataset.state) window.states.push(view.dataset.state);
    }).observe(view, { attributes: true });
  });

describe('the example dashboard behind the rendered nginx, through outages of the only instance', { timeout: 150000 }, () => {
  let folder;
  let service;
  let nginx;
  let browser;
  let page;

  before(async () => {
    if (!stockPresent || !playwright || !chromiumPath) return;
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'webhook-sse-dashboard-'));
    fs.chmodSync(folder, 0o755);
    copyStockLayout(folder);
    // The relay takes every name, so the page is simply http://127.0.0.1/.
    fs.rmSync(path.join(folder, 'sites-enabled/default'));
    await renderInto(folder, ['--default-server', '--dashboard', path.join(repository, 'examples/dashboard'), '127.0.0.1:8081']);
    service = await startService({ env });
    nginx = await startNginx(folder);
    browser = await launchChromium();
    const context = await browser.newContext();
    context.setDefaultTimeout(15000);
    page = await context.newPage();
    const response = await page.goto(`${relay}/`);
    assert.equal(response.status(), 200);
    await page.waitForSelector('#state[data-state="open"]');
  });

  after(async () => {
    try {
      await browser?.close();
    } finally {
      await nginx?.stop();
      await service?.stop();
      if (folder) fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  const ready = (t) => requireOrSkip(t, 'nginx, a stock /etc/nginx, chromium and playwright-core', folder);

  // What a sender posts is shown, never run or followed.
  test('a result is shown as text: markup adds no element, a javascript: url is no link', async (t) => {
    if (!ready(t)) return;
    const content = '<img src="x" onerror="window.ran = true"><b>bold</b>';
    const payload = makePayload('dashboard-text', { content, url: 'javascript:window.ran=true' });
    assert.equal(await post(payload), 200);
    await page.waitForFunction((text) => document.querySelector('#results tr')?.cells[4].textContent === text, content);
    const row = await page.$eval('#results tr', (tr) => ({
      cells: [...tr.cells].map((cell) => cell.textContent),
      elements: tr.querySelectorAll('img, b, a').length,
      ran: window.ran === true,
    }));
    assert.deepEqual(row.cells.slice(1), [payload.status, payload.took, payload.url, content]);
    assert.match(row.cells[0], /^\d{4}-\d{2}-\d{2}T/);
    assert.deepEqual([row.elements, row.ran], [0, false]);
  });

  for (const [label, downMs] of [['five-seconds', 5000], ['fifty-ms', 50]]) {
    test(`stopped for ${downMs} ms while posts go on: every accepted post shown once, in order`, async (t) => {
      if (!ready(t)) return;
      const before = (await shownContents(page)).length;
      await recordStates(page);
      const posting = startPosting(label);
      await sleep(1000);
      await service.stop();
      await sleep(downMs);
      service = await startService({ env });
      await sleep(1500);
      const { accepted, refused } = await posting.stop();

      // The page catches up within a few of nginx's 2 s retries.
      await page.waitForFunction(
        ([from, count]) => document.querySelectorAll('#results tr').length >= from + count,
        [before, accepted.length],
      ).catch(() => {});
      await sleep(500);
      const shown = (await shownContents(page)).slice(before);
      const duplicated = shown.length - new Set(shown).size;
      const states = await page.evaluate(() => window.states);
      t.diagnostic(`${downMs} ms down: ${accepted.length} posts accepted, ${refused} refused, ${shown.length} shown, ` +
        `${duplicated} duplicated; states ${states.join(' ')}`);
      assert.ok(accepted.length > 20, `only ${accepted.length} posts accepted`);
      assert.deepEqual(shown, accepted);
      // The browser never gave up on the stream: nginx's answer kept it
      // reconnecting.
      assert.ok(!states.includes('closed'), states.join(' '));
      assert.equal(states.at(-1), 'open');
      if (downMs >= 5000) assert.ok(states.includes('reconnecting'), states.join(' '));
    });
  }

  test('a stream the browser closed for good is reopened by the page, from the last event it showed', async (t) => {
    if (!ready(t)) return;
    const shownBefore = await shownContents(page);
    const lastId = await page.$eval('#results tr', (row) => row.dataset.id);
    assert.match(lastId, /^\d+-\d+$/);
    await recordStates(page);
    // What a browser gets where nothing stands in for a missing instance (a
    // 429 past the per-address limit, say): its EventSource closes for good.
    const asked = [];
    let refusing = true;
    await page.route(/\/events/, (route) => {
      asked.push(route.request().url());
      return refusing ? route.fulfill({ status: 429, body: 'Too many' }) : route.continue();
    });
    await service.stop();
    service = await startService({ env });
    await page.waitForSelector('#state[data-state="closed"]');
    const posting = startPosting('reopened');
    await sleep(300);
    const { accepted } = await posting.stop();
    refusing = false;
    await page.waitForSelector('#state[data-state="open"]', { timeout: 20000 });
    await page.unrouteAll({ behavior: 'wait' });

    await page.waitForFunction((count) => document.querySelectorAll('#results tr').length >= count,
      shownBefore.length + accepted.length).catch(() => {});
    const shown = await shownContents(page);
    assert.deepEqual(shown, [...shownBefore, ...accepted]);
    // Each reopening asks for what came after the last event shown.
    const reopened = asked.filter((url) => new URL(url).searchParams.get('lastEventId') === lastId);
    assert.ok(reopened.length >= 1, asked.join(' '));
    assert.deepEqual(await page.evaluate(() => window.states.slice(-3)), ['closed', 'connecting', 'open']);

    const screenshot = path.join(folder, 'dashboard.png');
    await page.screenshot({ path: screenshot });
    const png = fs.readFileSync(screenshot);
    assert.ok(png.length > 1000, `screenshot of ${png.length} bytes`);
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });
});
