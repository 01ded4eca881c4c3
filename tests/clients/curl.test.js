// curl against the running service: the 100-continue exchange of a large
// post, a stream read with -N, and open streams across SIGTERM.
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { onPath, run, startCollecting } from './lib/process.js';
import { within } from './lib/wait.js';
import {
  assertResultEvent,
  baseUrl,
  eventsAllowedOrigin,
  makePayload,
  receivedLine,
  requireOrSkip,
  startService,
  webhookAllowedOrigin,
} from './lib/service.js';

const curl = onPath('curl');
const resultKeys = ['content', 'status', 'timestamp', 'took', 'type', 'url'];

// A JSON body of exactly `size` bytes: the payload with its content padded.
function paddedBody(payload, size) {
  const shortBy = size - Buffer.byteLength(JSON.stringify(payload));
  const padded = { ...payload, content: payload.content + ' '.repeat(shortBy) };
  const body = JSON.stringify(padded);
  assert.equal(Buffer.byteLength(body), size);
  return { body, payload: padded };
}

describe('curl', { timeout: 60000 }, () => {
  let service;
  let scratch;

  before(async () => {
    if (!curl) return;
    scratch = await mkdtemp(path.join(tmpdir(), 'clients-curl-'));
    service = await startService();
  });

  after(async () => {
    await service?.stop();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  // With "Expect: 100-continue" curl holds the body back until the interim
  // reply and, if none comes, sends it anyway after one second. The curl of
  // Debian 12 adds the header by itself only above 1 MiB, so it is set here.
  const largeBodies = [
    {
      name: 'accepted POST',
      method: 'POST',
      make: () => paddedBody(makePayload('curl-large'), 4096),
      status: 200,
      reply: 'OK',
      interim: true,
      logged: ({ payload }) => receivedLine(payload),
    },
    {
      name: 'POST that does not decode',
      method: 'POST',
      make: () => ({ body: '{"status":"' + 'x'.repeat(4084) + '"' }),
      status: 400,
      reply: 'Bad request\n',
      interim: true,
      logged: () => /^Error parsing webhook JSON: /,
    },
    {
      // Refused before the body is wanted: the final reply comes instead of
      // the interim one, and curl sends no body.
      name: 'PUT',
      method: 'PUT',
      make: () => ({ body: 'x'.repeat(4096) }),
      status: 405,
      reply: 'Method not allowed\n',
      interim: false,
      logged: undefined,
    },
  ];

  for (const row of largeBodies) {
    test(`a 4 KiB ${row.name} is answered at once`, async (t) => {
      if (!requireOrSkip(t, 'curl', curl)) return;
      const made = row.make();
      assert.equal(Buffer.byteLength(made.body), 4096);
      const file = path.join(scratch, 'body.json');
      await writeFile(file, made.body);
      const mark = service.log.mark();

      const { code, stdout, stderr } = await run(curl, [
        '-sS', '-v', '--max-time', '10',
        '-X', row.method,
        '-H', 'Content-Type: application/json',
        '-H', 'Expect: 100-continue',
        '--data-binary', `@${file}`,
        '-w', '\n%{http_code} %{time_total} %{size_upload}',
        `${baseUrl}/webhook`,
      ]);
      assert.equal(code, 0, stderr);
      const tail = stdout.lastIndexOf('\n');
      const [status, seconds, uploaded] = stdout.slice(tail + 1).split(' ');
      assert.equal(Number(status), row.status);
      assert.equal(stdout.slice(0, tail), row.reply);
      assert.ok(Number(seconds) < 0.5, `answered after ${seconds} s`);

      const exchange = stderr.split('\n').filter((line) => /^[<>] /.test(line)).join('\n');
      assert.match(exchange, /^> Expect: 100-continue\r?$/m, 'curl did not ask for 100-continue');
      assert.equal(/^< HTTP\/1\.1 100 Continue\r?$/m.test(exchange), row.interim, exchange);
      assert.equal(Number(uploaded), row.interim ? 4096 : 0);
      assert.match(exchange, new RegExp(`^< Access-Control-Allow-Origin: ${webhookAllowedOrigin}\\r?$`, 'mi'));

      if (row.logged) {
        await service.log.waitFor(row.logged(made), { from: mark });
      }
      await sleep(100);
      assert.equal(service.log.since(mark).length, row.logged ? 1 : 0, service.log.since(mark).join('\n'));
    });
  }

  test('curl -N prints the greeting and then a posted event', async (t) => {
    if (!requireOrSkip(t, 'curl', curl)) return;
    const mark = service.log.mark();
    const stream = startCollecting(curl, ['-sS', '-N', '-i', '--max-time', '30', `${baseUrl}/events`]);
    try {
      const head = await stream.stdout.waitFor(/^([\s\S]*?)\r\n\r\n/);
      const headers = head[1];
      assert.match(headers, /^HTTP\/1\.1 200 /);
      assert.match(headers, /^Content-Type: text\/event-stream\r?$/im);
      assert.match(headers, /^Cache-Control: no-cache\r?$/im);
      assert.match(headers, new RegExp(`^Access-Control-Allow-Origin: ${eventsAllowedOrigin}\\r?$`, 'im'));
      const bodyStart = head[0].length;

      await stream.stdout.waitFor(/^data: \{"type":"connected"\}\n\n/, { from: bodyStart });
      await service.log.waitFor('New SSE client connected. Total: 1', { from: mark });
      // Give the stream handler a moment to reach its wait after the greeting.
      await sleep(100);

      const payload = makePayload('curl-stream');
      const before = Date.now();
      const post = await run(curl, [
        '-sS', '--max-time', '10',
        '-H', 'Content-Type: application/json',
        '--data-binary', JSON.stringify(payload),
        `${baseUrl}/webhook`,
      ]);
      assert.equal(post.code, 0, post.stderr);
      assert.equal(post.stdout, 'OK');

      const greeting = 'data: {"type":"connected"}\n\n';
      const event = await stream.stdout.waitFor(/^data: (.*)\n\n/, { from: bodyStart + greeting.length });
      const afterPost = Date.now();
      const raw = event[1];
      // The raw line: members in key order, HTML characters escaped.
      assert.doesNotMatch(raw, /[<>&]/);
      assert.match(raw, /\\u003cp class=\\"x\\"\\u003eRésumé \\u0026 /);
      const data = JSON.parse(raw);
      assert.deepEqual(Object.keys(data), resultKeys);
      assertResultEvent(assert, data, payload, { before, after: afterPost });
      // Nothing else arrived between the greeting and the event.
      assert.equal(stream.stdout.text.slice(bodyStart), greeting + event[0]);
    } finally {
      await stream.stop();
    }
    await service.log.waitFor('SSE client disconnected. Total: 0', { from: mark });
  });
});

// A restart as curl sees it: SIGTERM ends each open stream with the end of
// its body (the last chunk under HTTP/1.1, the close under HTTP/1.0), so
// curl exits 0 instead of reporting a transfer cut short, and the service
// exits 0 soon after.
describe('curl across SIGTERM', { timeout: 60000 }, () => {
  test('open streams end cleanly and the service exits 0', async (t) => {
    if (!requireOrSkip(t, 'curl', curl)) return;
    const service = await startService();
    const streams = [];
    try {
      for (const version of ['--http1.1', '--http1.0']) {
        streams.push(startCollecting(curl, ['-sS', '-N', version, '--max-time', '30', `${baseUrl}/events`]));
      }
      for (const stream of streams) await stream.stdout.waitFor(/^data: \{"type":"connected"\}\n\n/);
      await service.log.waitFor('New SSE client connected. Total: 2');

      const signalled = Date.now();
      process.kill(service.pid, 'SIGTERM');
      const ended = await within(Promise.all(streams.map((stream) => once(stream.child, 'close'))), 2000);
      assert.ok(ended, 'a stream stayed open after SIGTERM');
      for (const [index, [code]] of ended.entries()) {
        assert.equal(code, 0, `curl ${index === 0 ? 'HTTP/1.1' : 'HTTP/1.0'}: ${streams[index].stderr.text}`);
      }
      const exit = await within(service.exited, 2000 - (Date.now() - signalled));
      assert.deepEqual(exit, { code: 0, signal: null }, service.log.lines.join('\n'));
      await service.log.waitFor('Shutting down: SIGTERM');
    } finally {
      for (const stream of streams) await stream.stop();
      await service.stop();
    }
  });
});
