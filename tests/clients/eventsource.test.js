// The npm "eventsource" client (a WHATWG EventSource for Node.js) reading
// the stream of the running service: live, resuming after a restart, and on
// a private service with its token in the Authorization field.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  assertResultEvent,
  baseUrl,
  importOptional,
  makePayload,
  postContent,
  receivedLine,
  requireOrSkip,
  startService,
} from './lib/service.js';
import { redisPath, startRedis } from './lib/redis.js';
import { eventsSecret, mintTokens } from './lib/tokens.js';
import { Watched } from './lib/wait.js';

const library = await importOptional('eventsource');

// Records every message and error event of one EventSource.
function listen(source) {
  const seen = new Watched();
  seen.messages = [];
  seen.errors = 0;
  source.addEventListener('message', (event) => {
    seen.messages.push({ type: event.type, data: event.data, lastEventId: event.lastEventId });
    seen.changed();
  });
  source.addEventListener('error', () => {
    seen.errors += 1;
    seen.changed();
  });
  seen.message = (index, timeoutMs = 5000) =>
    seen.until(
      () => seen.messages[index],
      timeoutMs,
      () => `message ${index} not received within ${timeoutMs} ms; got ${JSON.stringify(seen.messages)}, ${seen.errors} errors`,
    );
  return seen;
}

// Listens to `source`, the one stream of `service`, until its greeting, then
// posts a1 and a2 and waits for both; returns the listener and a2's id.
async function greetedThenTwo(source, service, post) {
  const mark = service.log.mark();
  const seen = listen(source);
  await seen.message(0);
  await service.log.waitFor('New SSE client connected. Total: 1', { from: mark });
  await sleep(100);
  await post('a1');
  await post('a2');
  return { seen, lastId: (await seen.message(2)).lastEventId };
}

describe('eventsource package', { timeout: 60000 }, () => {
  let service;

  before(async () => {
    if (library) service = await startService();
  });

  after(async () => {
    await service?.stop();
  });

  test('receives the greeting, then a posted result with the posted values', async (t) => {
    if (!requireOrSkip(t, 'npm package eventsource', library)) return;
    const mark = service.log.mark();
    const source = new library.EventSource(`${baseUrl}/events`);
    try {
      const seen = listen(source);
      const greeting = await seen.message(0);
      assert.deepEqual(greeting, { type: 'message', data: '{"type":"connected"}', lastEventId: '' });
      assert.equal(source.readyState, library.EventSource.OPEN);
      await service.log.waitFor('New SSE client connected. Total: 1', { from: mark });
      // Give the stream handler a moment to reach its wait after the greeting.
      await sleep(100);

      const payload = makePayload('eventsource');
      const before = Date.now();
      const response = await fetch(`${baseUrl}/webhook`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(payload),
        signal: AbortSignal.timeout(5000),
      });
      assert.equal(response.status, 200);
      assert.equal(await response.text(), 'OK');
      await service.log.waitFor(receivedLine(payload), { from: mark });

      const event = await seen.message(1);
      const afterPost = Date.now();
      assert.equal(event.type, 'message');
      assertResultEvent(assert, JSON.parse(event.data), payload, { before, after: afterPost });
      assert.equal(seen.messages.length, 2);
      assert.equal(seen.errors, 0);
    } finally {
      source.close();
    }
    // Closing the client is noticed by the service.
    await service.log.waitFor('SSE client disconnected. Total: 0', { from: mark });
  });
});

// With replay on, the client's own reconnect carries the last id it had: a
// service killed and started again gives it the events posted in the gap,
// once each, in order, and then live ones.
describe('eventsource package with replay', { timeout: 60000 }, () => {
  const env = { WEBHOOK_SSE_REPLAY: '100' };
  let service;

  after(async () => {
    await service?.stop();
  });

  const post = async (content) => assert.equal(await postContent('replay', content), 200);

  test('resumes across a restart of the service with the events posted in the gap', async (t) => {
    if (!requireOrSkip(t, 'npm package eventsource', library)) return;
    service = await startService({ env });
    const source = new library.EventSource(`${baseUrl}/events`);
    try {
      const { seen, lastId } = await greetedThenTwo(source, service, post);
      assert.match(lastId, /^\d+-2$/);

      await service.stop();
      service = await startService({ env });
      const mark = service.log.mark();
      // Posted while the client waits to reconnect.
      for (const content of ['b1', 'b2', 'b3']) await post(content);
      await seen.message(6, 10000);
      await service.log.waitFor(`events: Last-Event-ID "${lastId}" is not retained; replaying all 3 retained events`, {
        from: mark,
      });
      await sleep(100);
      await post('b4');
      await seen.message(7);

      const contents = seen.messages.map((m) => (m.data.includes('"connected"') ? 'greeting' : JSON.parse(m.data).content));
      assert.deepEqual(contents, ['greeting', 'a1', 'a2', 'greeting', 'b1', 'b2', 'b3', 'b4']);
      const ids = seen.messages.map((m) => m.lastEventId);
      const [first, second] = [ids[1].split('-')[0], ids[4].split('-')[0]];
      assert.notEqual(first, second, 'the restarted process gives ids under a prefix of its own');
      // The greeting has no id (so the client keeps the last one it had for
      // its next reconnect, as the log line above shows it sent).
      assert.deepEqual(ids, [
        '', `${first}-1`, `${first}-2`, '', `${second}-1`, `${second}-2`, `${second}-3`, `${second}-4`,
      ]);
      assert.ok(seen.errors >= 1, 'the restart was seen as a lost connection');
    } finally {
      source.close();
    }
  });
});

// A private service on the Redis stream: the client sends its token in the
// Authorization field (the package takes no headers option; it takes a
// fetch to make its requests with), the service is stopped and started
// again, and the client's own reconnect, with the same field and its
// Last-Event-ID, resumes from that id, which the restarted service finds in
// the stream's history: the events posted since, once each, in order, and
// none of those it had again.
describe('eventsource package with a token, across a restart on the Redis stream', { timeout: 60000 }, () => {
  const redisPort = 16391;
  let redis;
  let service;

  after(async () => {
    await service?.stop();
    await redis?.stop();
  });

  const post = async (content) => assert.equal(await postContent('private-replay', content), 200);

  test('resumes with its header token and Last-Event-ID, every event once, in order', async (t) => {
    if (!requireOrSkip(t, 'npm package eventsource', library)) return;
    if (!requireOrSkip(t, 'redis-server', redisPath)) return;
    redis = await startRedis(redisPort);
    const env = { WEBHOOK_SSE_REPLAY: '100', WEBHOOK_SSE_REDIS_URL: redis.url, WEBHOOK_SSE_EVENTS_KEY: eventsSecret };
    service = await startService({ env });
    const [token] = await mintTokens([{ sub: 'dashboard' }]);
    const sent = [];
    const source = new library.EventSource(`${baseUrl}/events`, {
      fetch: (input, init) => {
        sent.push({ lastEventId: init.headers['Last-Event-ID'] });
        return fetch(input, { ...init, headers: { ...init.headers, Authorization: `Bearer ${token}` } });
      },
    });
    try {
      const { seen, lastId } = await greetedThenTwo(source, service, post);

      await service.stop();
      service = await startService({ env });
      for (const content of ['b1', 'b2', 'b3']) await post(content);
      await seen.message(6, 10000);
      await sleep(100);
      await post('b4');
      await seen.message(7);

      const contents = seen.messages.map((m) => (m.data.includes('"connected"') ? 'greeting' : JSON.parse(m.data).content));
      t.diagnostic(`the client got: ${JSON.stringify(contents)}`);
      assert.deepEqual(contents, ['greeting', 'a1', 'a2', 'greeting', 'b1', 'b2', 'b3', 'b4']);
      // Redis's ids, one run across the restart.
      const ids = seen.messages.filter((m) => !m.data.includes('"connected"')).map((m) => m.lastEventId);
      for (let i = 1; i < ids.length; i++) {
        const [ms, seq] = ids[i].split('-').map(Number);
        const [prevMs, prevSeq] = ids[i - 1].split('-').map(Number);
        assert.ok(ms > prevMs || (ms === prevMs && seq > prevSeq), `ids out of order: ${ids}`);
      }
      // The reconnect named the id the client had; the restarted service
      // found it, so it logged no fallback, and it refused nothing.
      assert.equal(sent.length, 2, JSON.stringify(sent));
      assert.equal(sent[1].lastEventId, lastId);
      assert.ok(seen.errors >= 1, 'the restart was seen as a lost connection');
      const lines = service.log.since(0);
      assert.ok(!lines.some((line) => line.includes('is not retained')), lines.join('\n'));
      assert.ok(!lines.some((line) => line.startsWith('Unauthorized stream')), lines.join('\n'));
    } finally {
      source.close();
    }
  });
});
