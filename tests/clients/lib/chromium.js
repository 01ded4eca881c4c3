// Headless Chromium for the browser tests: Debian's chromium driven by
// playwright-core, with pages served as if from public https origins.
import { onPath } from './process.js';
import { importOptional } from './service.js';

export const playwright = await importOptional('playwright-core');
export const chromiumPath = onPath('chromium');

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
