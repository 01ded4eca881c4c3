// The README's nginx recipe on the layout of a stock Debian 12 nginx: a copy
// of this machine's /etc/nginx (Debian's nginx.conf and its default site,
// which is the default server on port 80) with the rendered file in conf.d/,
// run by this test in its own network namespace (tests/deploy/in-own-network),
// in front of the built service on port 8081. TLS with HTTP/2 on a
// certificate made here by `openssl req`, read with curl --http2.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { onPath, run, startCollecting } from '../clients/lib/process.js';
import { assertResultEvent, makePayload, requireOrSkip, startService } from '../clients/lib/service.js';
import { within } from '../clients/lib/wait.js';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const render = path.join(repository, 'deploy/render-nginx-conf');
const stockConfig = '/etc/nginx';
const curl = onPath('curl');
const nginxBinary = onPath('nginx');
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

// Debian's /etc/nginx copied into `folder`, every path of it (config, pid,
// logs, temporary files) moved there; nothing else changed.
function copyStockLayout(folder) {
  fs.cpSync(stockConfig, folder, { recursive: true, dereference: true });
  fs.mkdirSync(path.join(folder, 'log'));
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((kind) => `\t${kind}_temp_path ${folder}/${kind}-temp;`).join('\n');
  for (const file of ['nginx.conf', 'sites-enabled/default']) {
    const where = path.join(folder, file);
    fs.writeFileSync(where, fs.readFileSync(where, 'utf8')
      .replaceAll(`${stockConfig}/`, `${folder}/`)
      .replaceAll('/var/log/nginx/', `${folder}/log/`)
      .replace(/^pid .*;$/m, `pid ${folder}/nginx.pid;`)
      .replace(/^http \{$/m, `http {\n${temp}`));
  }
}

async function renderInto(folder, args) {
  const rendered = await run(render, args);
  assert.equal(rendered.code, 0, rendered.stderr);
  fs.writeFileSync(path.join(folder, 'conf.d/webhook-sse.conf'), rendered.stdout);
}

function nginxArgs(folder) {
  return ['-c', path.join(folder, 'nginx.conf'), '-e', path.join(folder, 'log/error.log')];
}

// nginx in the foreground, ended by its PID (and its workers by theirs).
async function startNginx(folder) {
  const checked = await run(nginxBinary, [...nginxArgs(folder), '-t']);
  assert.equal(checked.code, 0, checked.stderr);
  const child = spawn(nginxBinary, [...nginxArgs(folder), '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (errors += chunk));
  const exited = once(child, 'exit');
  for (let attempt = 0; ; attempt++) {
    const probe = await run(curl, ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-H', `Host: ${name}`, 'http://127.0.0.1/health']);
    if (probe.stdout === '200') break;
    if (child.exitCode !== null || attempt === 100) {
      throw new Error(`nginx did not serve /health (${probe.stdout}):\n${errors}`);
    }
    await within(exited, 50);
  }
  return {
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      if ((await within(exited, 5000)) === undefined) {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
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
    const present = curl && nginxBinary && openssl && fs.existsSync(path.join(stockConfig, 'sites-enabled/default'));
    if (!present) return;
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
    nginx = await startNginx(folder);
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

  test("--default-server: refused beside Debian's default site, every name once it is removed", async (t) => {
    if (!ready(t)) return;
    await renderInto(folder, renderArgs(folder, ['--default-server']));
    const clash = await run(nginxBinary, [...nginxArgs(folder), '-t']);
    assert.notEqual(clash.code, 0);
    assert.match(clash.stderr, /duplicate default server/);

    await nginx.stop();
    fs.rmSync(path.join(folder, 'sites-enabled/default'));
    nginx = await startNginx(folder);
    for (const host of ['other.example', '127.0.0.1']) {
      const reply = await fetchWithCurl('http://127.0.0.1/health', { host });
      assert.deepEqual([reply.status, reply.text], [200, 'OK']);
    }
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
