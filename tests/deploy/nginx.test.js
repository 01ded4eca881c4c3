// The README's nginx recipe on the layout of a stock Debian 12 nginx: a copy
// of this machine's /etc/nginx (Debian's nginx.conf and its default site,
// which is the default server on port 80) with the rendered file in conf.d/,
// run by this test in its own network namespace (tests/deploy/in-own-network),
// in front of the built service on port 8081. TLS with HTTP/2 on a
// certificate made here by `openssl req`, read with curl --http2.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { onPath, run, startCollecting } from '../clients/lib/process.js';
import { assertResultEvent, makePayload, requireOrSkip, startService } from '../clients/lib/service.js';
import { copyStockLayout, curl, nginxArgs, nginxBinary, render, renderInto, startNginx, stockPresent } from './lib/nginx.js';

const openssl = onPath('openssl');

const name = 'relay.example';
const greeting = /^data: \{"type":"connected"\}\n\n/m;
// Source addresses on the loopback: posts are allowed from `poster` and
// `crowded` only; `crowded` fills its allowance of streams.
const poster = '127.0.0.1';
const stranger = '127.0.0.2';
const crowded = '127.0.0.3';
const streamsPerAddress = 2;

// The README's command line, with the test's certificate and a small stream
// allowance, and the instance on this namespace's loopback.
function renderArgs(folder, extra = []) {
  return [
    '--server-name', name,
    '--tls-cert', path.join(folder, 'relay.crt'), '--tls-key', path.join(folder, 'relay.key'),
    '--events-per-address', String(streamsPerAddress),
    '--webhook-allow', `${poster}/32`, '--webhook-allow', crowded,
    ...extra,
    '127.0.0.1:8081',
  ];
}

// One request with curl; its status, body and HTTP version.
async function fetchWithCurl(url, { from = poster, host, body, extra = [] } = {}) {
  const args = ['-sS', '--max-time', '10', '--interface', from, '-w', '\n%{http_code} %{http_version}'];
  if (host) args.push('-H', `Host: ${host}`);
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', body);
  const { code, stdout, stderr } = await run(curl, [...args, ...extra, url]);
  assert.equal(code, 0, stderr);
  const tail = stdout.lastIndexOf('\n');
  const [status, version] = stdout.slice(tail + 1).split(' ');
  return { status: Number(status), version, text: stdout.slice(0, tail) };
}

// A GET of /events with curl: its status, head fields (lower-case names)
// and body. A live stream is cut after `seconds`; nginx's stand-in ends by
// itself.
async function askForEvents(url, { origin, extra = [], seconds = 1 } = {}) {
  const args = ['-sS', '-N', '-i', '--max-time', String(seconds), ...extra];
  if (origin) args.push('-H', `Origin: ${origin}`);
  const { code, stdout, stderr } = await run(curl, [...args, url]);
  assert.ok(code === 0 || code === 28, `curl ${url}: ${code} ${stderr}`);
  const split = stdout.indexOf('\r\n\r\n');
  const [statusLine, ...fields] = stdout.slice(0, split).split('\r\n');
  const head = Object.fromEntries(fields.map((field) => {
    const colon = field.indexOf(':');
    return [field.slice(0, colon).toLowerCase(), field.slice(colon + 1).trim()];
  }));
  return { status: Number(statusLine.split(' ')[1]), head, body: stdout.slice(split + 4) };
}

// The origin fields of a reply, as a browser would judge them.
const originFields = (head) => ({ allow: head['access-control-allow-origin'], vary: head.vary });

describe('the rendered nginx configuration on a stock Debian layout', { timeout: 90000 }, () => {
  let folder;
  let service;
  let nginx;
  const tls = () => ['--http2', '--cacert', path.join(folder, 'relay.crt'), '--resolve', `${name}:443:127.0.0.1`];
  const streams = [];
  // A stream held open with curl -N; its reply head is printed first (-i).
  const openStream = (url, { from = poster, extra = [] } = {}) => {
    const stream = startCollecting(curl, ['-sS', '-N', '-i', '--max-time', '60', '--interface', from, ...extra, url]);
    streams.push(stream);
    return stream;
  };

  before(async () => {
    if (!stockPresent || !openssl) return;
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'webhook-sse-deploy-'));
    // nginx's workers run as www-data and make their temporary folders here.
    fs.chmodSync(folder, 0o755);
    copyStockLayout(folder);
    const made = await run(openssl, [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', `/CN=${name}`,
      '-addext', `subjectAltName=DNS:${name}`,
      '-keyout', path.join(folder, 'relay.key'), '-out', path.join(folder, 'relay.crt'),
    ]);
    assert.equal(made.code, 0, made.stderr);
    await renderInto(folder, renderArgs(folder));
    service = await startService();
    nginx = await startNginx(folder, { host: name });
  });

  after(async () => {
    await Promise.all(streams.map((stream) => stream.stop()));
    await nginx?.stop();
    await service?.stop();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  const ready = (t) => requireOrSkip(t, 'curl, nginx, openssl and a stock /etc/nginx', folder);

  test("the relay answers its name; Debian's default site still answers every other", async (t) => {
    if (!ready(t)) return;
    const ours = await fetchWithCurl('http://127.0.0.1/health', { host: name });
    assert.deepEqual([ours.status, ours.text], [200, 'OK']);
    for (const host of ['other.example', '127.0.0.1']) {
      const welcome = await fetchWithCurl('http://127.0.0.1/', { host });
      assert.equal(welcome.status, 200);
      assert.match(welcome.text, /Welcome to nginx/);
      assert.equal((await fetchWithCurl('http://127.0.0.1/health', { host })).status, 404);
    }
  });

  test('over TLS with HTTP/2 a stream gets the greeting and then a post made over HTTP/2', async (t) => {
    if (!ready(t)) return;
    const stream = openStream(`https://${name}/events`, { extra: tls() });
    await stream.stdout.waitFor(/^HTTP\/2 200 \r?\n/);
    await stream.stdout.waitFor(/^content-type: text\/event-stream\r?$/m);
    await stream.stdout.waitFor(greeting, { timeoutMs: 5000 });

    const payload = makePayload('deploy-tls');
    const before = Date.now();
    const posted = await fetchWithCurl(`https://${name}/webhook`, { body: JSON.stringify(payload), extra: tls() });
    assert.deepEqual([posted.status, posted.version, posted.text], [200, '2', 'OK']);
    const [, data] = await stream.stdout.waitFor(/^data: (\{"content".*\})\n\n/m);
    assertResultEvent(assert, JSON.parse(data), payload, { before, after: Date.now() });
  });

  // nginx reads a stream into a 1k buffer: a larger event passes in pieces.
  test('an event far larger than nginx\'s stream buffer arrives whole, over HTTP/1.1 and HTTP/2', async (t) => {
    if (!ready(t)) return;
    const streamsOf = [
      openStream(`http://${name}/events`, { from: '127.0.0.4', extra: ['--resolve', `${name}:80:127.0.0.1`] }),
      openStream(`https://${name}/events`, { from: '127.0.0.4', extra: tls() }),
    ];
    await Promise.all(streamsOf.map((stream) => stream.stdout.waitFor(greeting)));
    const payload = makePayload('deploy-large', { content: 'x'.repeat(300 * 1024) });
    const before = Date.now();
    const body = path.join(folder, 'large.json');
    fs.writeFileSync(body, JSON.stringify(payload));
    const posted = await fetchWithCurl(`https://${name}/webhook`, {
      extra: [...tls(), '-H', 'Content-Type: application/json', '--data-binary', `@${body}`],
    });
    assert.equal(posted.status, 200);
    for (const stream of streamsOf) {
      const [, data] = await stream.stdout.waitFor(/^data: (\{"content":"x.*\})\n\n/m);
      assertResultEvent(assert, JSON.parse(data), payload, { before, after: Date.now() });
      await stream.stop();
    }
  });

  test('posts come only from the allowed addresses; streams from any', async (t) => {
    if (!ready(t)) return;
    const body = JSON.stringify(makePayload('deploy-allow'));
    for (const [from, status] of [[stranger, 403], [poster, 200], [crowded, 200]]) {
      for (const url of [`http://${name}/webhook`, `https://${name}/webhook`]) {
        const extra = url.startsWith('https') ? tls() : ['--resolve', `${name}:80:127.0.0.1`];
        const reply = await fetchWithCurl(url, { from, body, extra });
        assert.equal(reply.status, status, `${url} from ${from}: ${reply.text}`);
      }
    }
    const stream = openStream(`http://${name}/events`, { from: stranger, extra: ['--resolve', `${name}:80:127.0.0.1`] });
    await stream.stdout.waitFor(greeting);
  });

  test('a client address at its stream limit gets 429 for one more stream, and can still post', async (t) => {
    if (!ready(t)) return;
    const plain = ['--resolve', `${name}:80:127.0.0.1`];
    const held = [];
    for (let i = 0; i < streamsPerAddress; i++) {
      held.push(openStream(`http://${name}/events`, { from: crowded, extra: plain }));
    }
    await Promise.all(held.map((stream) => stream.stdout.waitFor(greeting)));
    const refused = await fetchWithCurl(`http://${name}/events`, { from: crowded, extra: [...plain, '--max-time', '3'] });
    assert.equal(refused.status, 429);
    const posted = await fetchWithCurl(`http://${name}/webhook`, { from: crowded, body: JSON.stringify(makePayload('deploy-limit')), extra: plain });
    assert.deepEqual([posted.status, posted.text], [200, 'OK']);
    // Another address is not held back by this one's streams.
    const other = openStream(`http://${name}/events`, { from: poster, extra: plain });
    await other.stdout.waitFor(greeting);
    await Promise.all(held.map((stream) => stream.stop()));
  });

  // The retry answer stands in for the instances' stream, so a page of an
  // origin the instances allow must be allowed to read it, and only such a
  // page. The service's own head of /events is the reference.
  const originCases = [
    { setting: undefined, origins: ['https://dashboard.example.com', 'https://b.example'] },
    { setting: 'https://a.example, https://b.example', origins: ['https://b.example', 'https://c.example', undefined] },
    { setting: '*', origins: ['https://c.example'] },
  ];
  test('with no instance up, /events gets a 200 stream of only retry:, for the origins the instances allow', async (t) => {
    if (!ready(t)) return;
    const plain = `http://${name}/events`;
    const resolve = ['--resolve', `${name}:80:127.0.0.1`];
    for (const { setting, origins } of originCases) {
      await nginx.stop();
      await renderInto(folder, renderArgs(folder, setting ? ['--events-origins', setting] : []));
      nginx = await startNginx(folder, { host: name, statuses: ['200', '502'] });
      await service?.stop();
      service = await startService({ env: setting ? { WEBHOOK_SSE_EVENTS_ORIGINS: setting } : {} });
      const expected = {};
      for (const origin of origins) {
        const live = await askForEvents(plain, { origin, extra: resolve });
        assert.equal(live.status, 200);
        assert.match(live.body, greeting);
        expected[origin] = originFields(live.head);
      }
      await service.stop();
      service = undefined;
      for (const origin of origins) {
        for (const [url, extra] of [[plain, resolve], [`https://${name}/events`, tls()]]) {
          const stand = await askForEvents(url, { origin, extra, seconds: 5 });
          const what = `${url} from ${origin} with ${setting}`;
          assert.equal(stand.status, 200, what);
          assert.equal(stand.head['content-type'], 'text/event-stream', what);
          assert.equal(stand.body, 'retry: 2000\n\n', what);
          assert.deepEqual(originFields(stand.head), expected[origin], what);
        }
      }
    }
    await nginx.stop();
    await renderInto(folder, renderArgs(folder));
    nginx = await startNginx(folder, { host: name, statuses: ['502'] });
    service = await startService();
  });

  test("an instance's own 503 for a stream (no descriptors to spare) becomes the same retry answer", async (t) => {
    if (!ready(t)) return;
    // At 300 descriptors the service keeps all of them in reserve (at least
    // 256, beside the ones it holds) and refuses every stream.
    const wrapper = path.join(folder, 'few-descriptors');
    fs.writeFileSync(wrapper, `#!/bin/sh\nulimit -n 300\nexec '${process.env.SERVICE_BINARY}'\n`, { mode: 0o755 });
    await service.stop();
    service = await startService({ binary: wrapper });
    const direct = await askForEvents('http://127.0.0.1:8081/events');
    assert.equal(direct.status, 503);
    const stand = await askForEvents(`http://${name}/events`, { extra: ['--resolve', `${name}:80:127.0.0.1`], seconds: 5 });
    assert.deepEqual([stand.status, stand.body], [200, 'retry: 2000\n\n']);
    await service.stop();
    service = await startService();
  });

  test('--streams: the listening sockets take the backlog nginx was given', async (t) => {
    if (!ready(t)) return;
    await nginx.stop();
    await renderInto(folder, renderArgs(folder, ['--streams', '3000']));
    nginx = await startNginx(folder, { host: name });
    // A listening socket's Send-Q is its backlog.
    const listening = await run(onPath('ss'), ['-Hltn', '( sport = :80 or sport = :443 )']);
    const backlogs = listening.stdout.trim().split('\n').map((line) => line.split(/\s+/)[2]);
    assert.deepEqual(backlogs, ['3000', '3000', '3000', '3000'], listening.stdout);
  });

  test('--tls-only: the plain port answers every request of the relay with a 301 to it on https, and nothing else', async (t) => {
    if (!ready(t)) return;
    await nginx.stop();
    await renderInto(folder, renderArgs(folder, ['--tls-only']));
    nginx = await startNginx(folder, { host: name, statuses: ['301'] });
    const mark = service.log.mark();
    const marker = makePayload('deploy-tls-only');
    const resolve = ['--resolve', `${name}:80:127.0.0.1`];
    const requests = [
      ['/events', []],
      ['/webhook', ['-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(marker)]],
      ['/health', []],
      ['/health?probe=1', ['-I']],
      ['/anything/else?a=1&b=2', []],
    ];
    for (const [uri, extra] of requests) {
      const reply = await askForEvents(`http://${name}${uri}`, { extra: [...resolve, ...extra], seconds: 5 });
      assert.equal(reply.status, 301, uri);
      assert.equal(reply.head.location, `https://${name}${uri}`, uri);
    }
    const secure = await fetchWithCurl(`https://${name}/health`, { extra: tls() });
    assert.deepEqual([secure.status, secure.text], [200, 'OK']);
    // Other names on port 80 are still Debian's default site's.
    const welcome = await fetchWithCurl('http://127.0.0.1/', { host: 'other.example' });
    assert.match(welcome.text, /Welcome to nginx/);
    assert.deepEqual(service.log.since(mark).filter((line) => line.includes(marker.status)), []);
  });

  test("--default-server: refused beside Debian's default site, every name once it is removed", async (t) => {
    if (!ready(t)) return;
    await renderInto(folder, renderArgs(folder, ['--default-server']));
    const clash = await run(nginxBinary, [...nginxArgs(folder), '-t']);
    assert.notEqual(clash.code, 0);
    assert.match(clash.stderr, /duplicate default server/);

    await nginx.stop();
    fs.rmSync(path.join(folder, 'sites-enabled/default'));
    nginx = await startNginx(folder, { host: name });
    for (const host of ['other.example', '127.0.0.1']) {
      const reply = await fetchWithCurl('http://127.0.0.1/health', { host });
      assert.deepEqual([reply.status, reply.text], [200, 'OK']);
    }
  });
});

// Each option's lines, and nginx -t on the stock layout with them in conf.d/.
describe('render-nginx-conf options on a stock Debian layout', () => {
  let folder;
  before(() => {
    if (!stockPresent) return;
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'webhook-sse-render-'));
    copyStockLayout(folder);
  });
  after(() => folder && fs.rmSync(folder, { recursive: true, force: true }));
  const ready = (t) => requireOrSkip(t, 'curl, nginx and a stock /etc/nginx', folder);

  const cases = [
    // nginx's listen parameters pass through; Debian's default site sets
    // none of the socket options on port 80, so they may be set here.
    [['--listen', '80 backlog=4096 reuseport', '--listen', '[::]:80 ipv6only=on'],
      [/^    listen 80 backlog=4096 reuseport;$/m, /^    listen \[::\]:80 ipv6only=on;$/m], []],
    // The backlog holds every stream reconnecting at once; the nginx.conf
    // lines hold two connections a stream.
    [['--streams', '100000', '--workers', '4'],
      [/^    listen 80 backlog=100000;$/m, /^    listen \[::\]:80 backlog=100000;$/m],
      [/^# 100000 streams hold 200000 nginx connections/m, /^worker_connections 100512;/m, /^worker_rlimit_nofile 101024;/m,
        /^net\.core\.somaxconn = 100000 /m]],
    [['--streams', '100', '--listen', '80 backlog=4096', '--listen', '[::]:80'],
      [/^    listen 80 backlog=4096;$/m, /^    listen \[::\]:80 backlog=511;$/m], [/^worker_connections \d+;/m]],
    [['--dashboard', '/srv/webhook-sse/dashboard'],
      [/^    location \/ \{\n        root \/srv\/webhook-sse\/dashboard;\n    \}$/m], []],
    [['--proxy-address', '10.0.0.5'], [/proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;/],
      [/^WEBHOOK_SSE_TRUSTED_PROXIES=10\.0\.0\.5$/m]],
    [[], [/^    default "https:\/\/dashboard\.example\.com";$/m], [/^WEBHOOK_SSE_TRUSTED_PROXIES=<nginx's address/m]],
    [['--events-origins', 'https://a.example,http://localhost:3000'],
      [/^    default "";\n    "https:\/\/a\.example" "https:\/\/a\.example";\n    "http:\/\/localhost:3000" "http:\/\/localhost:3000";$/m,
        /^        add_header Vary Origin always;$/m], []],
  ];
  for (const [args, lines, notes] of cases) {
    test(args.join(' ') || 'no options', async (t) => {
      if (!ready(t)) return;
      const stderr = await renderInto(folder, [...args, '127.0.0.1:8081']);
      const rendered = fs.readFileSync(path.join(folder, 'conf.d/webhook-sse.conf'), 'utf8');
      for (const line of lines) assert.match(rendered, line);
      for (const note of notes) assert.match(stderr, note);
      const checked = await run(nginxBinary, [...nginxArgs(folder), '-t']);
      assert.equal(checked.code, 0, checked.stderr);
    });
  }

  // An operator's machine: Debian's nginx.conf on 2 CPUs.
  test("--check-nginx: Debian's stock sizing is short of 840 streams; the lines it prints are enough, and valid", async (t) => {
    if (!ready(t)) return;
    await renderInto(folder, ['127.0.0.1:8081']);
    const conf = path.join(folder, 'nginx.conf');
    fs.writeFileSync(conf, fs.readFileSync(conf, 'utf8').replace(/^worker_processes auto;$/m, 'worker_processes 2;'));
    const check = () => run(render, ['--check-nginx', '--streams', '840', '--nginx-conf', conf]);
    const stock = await check();
    assert.equal(stock.code, 1, stock.stderr);
    assert.equal(stock.stdout, '');
    assert.match(stock.stderr, /worker_processes 2, worker_connections 768, worker_rlimit_nofile not set/);
    assert.match(stock.stderr, /^not enough for 840 streams \(1680 nginx connections, client \+ upstream\)/m);
    const connections = /^worker_connections (\d+);/m.exec(stock.stderr)[1];
    const nofile = /^worker_rlimit_nofile (\d+);/m.exec(stock.stderr)[1];
    // Each worker's share: twice 1680 over 2 workers, and room for the rest.
    assert.equal(Number(connections), 2 * 840 + 512);

    fs.writeFileSync(conf, fs.readFileSync(conf, 'utf8')
      .replace(/worker_connections \d+;/, `worker_connections ${connections};`)
      .replace(/^worker_processes .*$/m, `$&\nworker_rlimit_nofile ${nofile};`));
    const sized = await check();
    assert.equal(sized.code, 0, sized.stderr);
    assert.match(sized.stderr, /^enough for 840 streams/m);
    const checked = await run(nginxBinary, [...nginxArgs(folder), '-t']);
    assert.equal(checked.code, 0, checked.stderr);
  });
});

describe('render-nginx-conf refuses what would not be one directive value', () => {
  const refusals = [
    [['--server-name', 'a.example; return 200'], /bad value 'a.example; return 200'/],
    [['--webhook-allow', '10.0.0.0/8; allow all'], /bad value/],
    [['--webhook-allow', 'all'], /bad value 'all'/],
    [['--events-per-address', '0'], /bad value '0'/],
    [['--tls-cert', '/etc/ssl/relay.crt'], /--tls-cert and --tls-key go together/],
    [['--tls-cert', 'relay.crt', '--tls-key', 'relay.key'], /bad value 'relay.crt'/],
    [['--listen'], /--listen needs a value/],
    [['--tls'], /unknown option --tls/],
    [['--listen', '80; return 200'], /bad value '80; return 200'/],
    [['--listen', '80 backlog=1;x'], /bad value/],
    [['--tls-only'], /--tls-only needs --tls-cert and --tls-key/],
    [['--events-origins', 'https://a.example,ftp://b.example'], /bad value 'ftp:\/\/b.example'/],
    [['--events-origins', 'https://a.example"; allow all'], /bad value/],
    [['--streams', '10k'], /bad value '10k'/],
    [['--events-per-address', '65536'], /a per-address limit must be below 65536/],
    [['--dashboard', 'examples/dashboard'], /bad value 'examples\/dashboard'/],
    [['--check-nginx'], /--check-nginx needs --streams N/],
  ];
  for (const [args, message] of refusals) {
    test(args.join(' '), async () => {
      const { code, stdout, stderr } = await run(render, ['127.0.0.1:8081', ...args]);
      assert.equal(code, 2);
      assert.equal(stdout, '');
      assert.match(stderr, message);
    });
  }
});
