// Headless Chromium for the browser tests: Debian's chromium driven by
// playwright-core, with pages served as if from public https origins.
import assert from 'node:assert/strict';

import { onPath } from './process.js';
import { baseUrl, importOptional, requireOrSkip, startService } from './service.js';

export const playwright = await importOptional('playwright-core');
export const chromiumPath = onPath('chromium');

// Whether a browser test can run: playwright-core and chromium are there.
// Skips `t` otherwise (fails it under CI).
export function browserReady(t) {
  return (
    requireOrSkip(t, 'npm package playwright-core', playwright) &&
    requireOrSkip(t, 'chromium on PATH', chromiumPath)
  );
}

// Options for Debian's chromium on a machine without outside network: no
// name resolves except the loopback address, and no background traffic.
// Playwright's launch adds --no-sandbox and a fresh temporary user-data dir.
// No --disable-features: Chromium keeps only the last such switch, which
// would replace Playwright's own list.
export const chromiumArgs = [
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function launchChromium() {
  return playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs, timeout: 30000 });
}

// Opens one page per origin, each showing `html` at `${origin}/`, and
// returns them by origin with the console lines each logs. The pages may
// reach the loopback address. The routes that serve the pages end before it
// returns: while one is active Playwright answers cross-origin preflights
// itself, and from then on every request reaches the browser's network stack.
export async function openPages(context, origins, html) {
  // Without this grant Chromium's Local Network Access check refuses every
  // request from these public origins to the loopback address, before any
  // cross-origin check is made.
  for (const origin of origins) await context.grantPermissions(['local-network-access'], { origin });
  await context.route(
    (url) => origins.includes(url.origin) && url.pathname === '/',
    (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
  const pages = {};
  const consoleLines = {};
  for (const origin of origins) {
    const page = await context.newPage();
    consoleLines[origin] = [];
    page.on('console', (message) => consoleLines[origin].push(message.text()));
    const response = await page.goto(`${origin}/`);
    if (response.status() !== 200 || (await page.evaluate(() => location.origin)) !== origin)
      throw new Error(`page of ${origin} did not load as that origin`);
    pages[origin] = page;
  }
  await context.unrouteAll({ behavior: 'wait' });
  return { pages, consoleLines };
}

// The set-up of a dashboard test file: the service (started with
// `serviceOptions`), Chromium and one context with a dashboardHtml page for
// each origin (openPages). Nothing where the browser is missing, so that each
// test skips itself by browserReady. Should a step fail, what the steps before
// it started is stopped again.
export async function openDashboards(origins, serviceOptions) {
  if (!playwright || !chromiumPath) return {};
  const service = await startService(serviceOptions);
  let browser;
  try {
    browser = await launchChromium();
    const context = await browser.newContext();
    context.setDefaultTimeout(10000);
    return { service, browser, context, ...(await openPages(context, origins, dashboardHtml)) };
  } catch (error) {
    await stopBrowserAndService({ service, browser });
    throw error;
  }
}

// Closes Chromium, then stops the service, whichever of them there is.
export async function stopBrowserAndService({ service, browser }) {
  try {
    await browser?.close();
  } finally {
    await service?.stop();
  }
}

// One document for every origin: it can open the stream, showing each
// message as a list item, and it can post a result.
export const dashboardHtml = `<!doctype html>
<meta charset="utf-8">
<title>results</title>
<ul id="events"></ul>
<script>
  window.messages = [];
  window.streamErrors = [];
  window.openStream = () => {
    const source = new EventSource(${JSON.stringify(`${baseUrl}/events`)});
    window.source = source;
    source.onmessage = (event) => {
      window.messages.push(event.data);
      const item = document.createElement('li');
      item.textContent = event.data;
      document.getElementById('events').append(item);
    };
    source.onerror = () => window.streamErrors.push(source.readyState);
  };
  window.post = async (payload) => {
    try {
      const response = await fetch(${JSON.stringify(`${baseUrl}/webhook`)}, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(payload),
      });
      return { status: response.status, text: await response.text() };
    } catch (error) {
      return { error: error.name, message: error.message };
    }
  };
</script>
`;

// Waits until `page` (a dashboardHtml page) shows `count` stream messages
// and returns them.
export async function shownMessages(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#events li').length >= n, count, { timeout: 5000 });
  return page.$$eval('#events li', (items) => items.map((item) => item.textContent));
}

// Opens the stream on `page`, a dashboardHtml page of `origin` that may not
// read it: the request reaches `service`, and the browser refuses the reply,
// closes the EventSource for good and says why in the console, a message
// that includes `why` (a part of Chromium's wording).
export async function expectStreamRefused({ page, origin, service, consoleLines, why, logLine }) {
  const mark = service.log.mark();
  await page.evaluate(() => window.openStream());
  await service.log.waitFor(/^New SSE client connected\. Total: \d+$/, { from: mark });
  // The request reaches the service, which may say what to set; the browser
  // refuses the reply.
  if (logLine) await service.log.waitFor(logLine, { from: mark });
  await page.waitForFunction(() => window.streamErrors.length > 0, null, { timeout: 5000 });
  assert.equal(await page.evaluate(() => window.source.readyState), 2, 'EventSource not closed');
  assert.ok(
    consoleLines[origin].some(
      (line) =>
        line.includes(`'${baseUrl}/events' from origin '${origin}' has been blocked by CORS policy: `) &&
        line.includes(why),
    ),
    `no CORS refusal in the console:\n${consoleLines[origin].join('\n')}`,
  );
}
