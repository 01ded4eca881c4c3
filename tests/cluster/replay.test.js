// Two instances with replay on, joined through the Redis stream, behind
// nginx (deploy/), read by npm `eventsource` clients. While posts go on, one
// instance is killed with SIGKILL and started again: its clients reconnect
// through nginx to the other with their own Last-Event-ID, and every client
// gets every event once, in order, those posted in the gap included. The
// restarted instance, fresh from the stream's history, resumes a client from
// an id the other instance gave.
//
//   SERVICE_BINARY=build/service/webhook-sse-server node tests/cluster/replay.test.js
//
// Needs what cluster.test.js needs; exits 77 (skipped) where it cannot run,
// except under CI.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Watched } from '../clients/lib/wait.js';
import { Cluster, clusterPrerequisites, fetchFrom, poll, streamTotal, waitAll } from './lib/cluster.js';

const { binary, EventSource } = await clusterPrerequisites('replay cluster test');

const clientCount = 40;
const sourceAddresses = Array.from({ length: 4 }, (_, i) => `127.0.0.${40 + i}`);
// Posts go out this far apart, at most this many in all.
const postEveryMs = 40;
const maxPosts = 400;

// "<ms>-<n>" as a pair that compares in id order.
function idPair(id) {
  const match = /^(\d+)-(\d+)$/.exec(id);
  assert.ok(match, `id ${JSON.stringify(id)} is not <ms>-<n>`);
  return [BigInt(match[1]), BigInt(match[2])];
}
const before_ = (a, b) => a[0] < b[0] || (a[0] === b[0] && a[1] < b[1]);

// One eventsource client: what it saw, in order, and the Last-Event-ID of
// each request it made (its own, as the package keeps it).
function openStream(url, localAddress, { lastEventId } = {}) {
  const seen = new Watched();
  Object.assign(seen, { greetings: 0, results: [], errors: 0, requests: [], failedAt: [] });
  const connect = fetchFrom(localAddress);
  const fetch = (target, init = {}) => {
    const headers = { ...(init.headers ?? {}) };
    if (lastEventId && seen.requests.length === 0) headers['Last-Event-ID'] = lastEventId;
    seen.requests.push(headers['Last-Event-ID'] ?? headers['last-event-id'] ?? null);
    return connect(target, { ...init, headers });
  };
  seen.source = new EventSource(url, { fetch });
  seen.source.addEventListener('message', (event) => {
    const data = JSON.parse(event.data);
    if (data.type === 'connected') seen.greetings += 1;
    else seen.results.push({ status: data.status, id: event.lastEventId });
    seen.changed();
  });
  seen.source.addEventListener('error', () => {
    seen.errors += 1;
    seen.failedAt.push(seen.results.length);
    seen.changed();
  });
  return seen;
}

async function post(base, status) {
  try {
    const response = await fetch(`${base}/webhook`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ status, took: '1ms', url: 'https://ci.example/run', content: status }),
      signal: AbortSignal.timeout(10000),
    });
    await response.text();
    return response.status;
  } catch {
    return 0;
  }
}

describe('two instances with replay behind nginx, on the Redis stream', { timeout: 120000 }, () => {
  let cluster;
  const streams = [];
  before(async () => {
    cluster = await new Cluster({ binary, instances: ['a', 'b'], env: { WEBHOOK_SSE_REPLAY: '1000' } }).start();
  });

  after(async () => {
    for (const stream of streams) stream.source.close();
    await cluster?.stop();
  });

  test('an instance killed and restarted while posts go on: every client gets every event once, in order', async () => {
    for (let i = 0; i < clientCount; i++) {
      streams.push(openStream(`${cluster.nginxUrl}/events`, sourceAddresses[i % sourceAddresses.length]));
    }
    await waitAll(streams, 'greeting', (stream) => stream.greetings === 1, 15000);
    const [a, b] = [cluster.instances.get('a'), cluster.instances.get('b')];
    await poll('both instances log their streams', () => streamTotal(a) + streamTotal(b) === clientCount);
    const held = streamTotal(a);
    assert.ok(held > 0 && streamTotal(b) > 0, `streams a=${held} b=${streamTotal(b)}`);

    // Posts through nginx, one after another, until told to stop.
    const posts = [];
    let stop = false;
    const poster = (async () => {
      for (let n = 1; n <= maxPosts && !stop; n++) {
        const status = `p-${n}`;
        posts.push({ status, code: await post(cluster.nginxUrl, status), at: Date.now() });
        await sleep(postEveryMs);
      }
    })();
    await poll('the first posts', () => posts.length >= 10);

    const killedAt = Date.now();
    a.child.signal('SIGKILL');
    await a.child.exited;
    await poll(`the ${held} clients of the killed instance notice`, () => streams.filter((s) => s.errors > 0).length >= held, { timeoutMs: 5000 });
    const moved = streams.filter((stream) => stream.errors > 0);
    assert.equal(moved.length, held);
    const lastBefore = moved.map((stream) => stream.results.at(-1)?.id);

    await sleep(1000);
    const restarted = await cluster.startInstance('a');
    const restartedAt = Date.now();
    await waitAll(moved, 'a new stream', (stream) => stream.greetings === 2, 15000);
    const reopenedAt = Date.now();
    await poll('posts after the reconnects', () => posts.length > 0 && posts.at(-1).at > reopenedAt + 500);
    stop = true;
    await poster;

    const taken = posts.filter((p) => p.code === 200).map((p) => p.status);
    const refused = posts.filter((p) => p.code !== 200);
    const inGap = posts.filter((p) => p.code === 200 && p.at > killedAt && p.at < reopenedAt).length;
    await waitAll(streams, 'every taken post', (stream) => {
      const got = new Set(stream.results.map((r) => r.status));
      return taken.every((status) => got.has(status));
    }, 15000);
    await sleep(300);

    const attempted = new Map(posts.map((p, i) => [p.status, i]));
    for (const [index, stream] of streams.entries()) {
      const statuses = stream.results.map((r) => r.status);
      assert.equal(new Set(statuses).size, statuses.length, `stream ${index} got an event twice`);
      assert.ok(statuses.every((status) => attempted.has(status)), `stream ${index} got an event never posted`);
      const order = statuses.map((status) => attempted.get(status));
      assert.deepEqual(order, [...order].sort((x, y) => x - y), `stream ${index} out of order`);
      // Anything beyond the taken posts can only be one whose answer was
      // lost with the killed instance.
      const extra = statuses.filter((status) => !taken.includes(status));
      assert.ok(extra.every((status) => refused.some((p) => p.status === status)), `stream ${index}: ${extra}`);
      const pairs = stream.results.map((r) => idPair(r.id));
      for (let i = 1; i < pairs.length; i++) assert.ok(before_(pairs[i - 1], pairs[i]), `stream ${index}: ids do not grow`);
    }
    for (const [i, stream] of moved.entries()) {
      assert.equal(stream.errors, 1, 'a reconnect failed on its way');
      assert.deepEqual(stream.requests, [null, lastBefore[i]], 'the reconnect names the last id the client had');
    }
    // All streams agree on each event's id.
    const ids = new Map();
    for (const stream of streams) {
      for (const { status, id } of stream.results) {
        if (ids.has(status)) assert.equal(ids.get(status), id, `${status} has two ids`);
        else ids.set(status, id);
      }
    }
    console.log(`killed a holding ${held} of ${clientCount} streams; restarted ${restartedAt - killedAt} ms after the kill; ` +
      `clients back ${reopenedAt - killedAt} ms after it; ${posts.length} posts, ${taken.length} taken, ` +
      `${refused.length} refused (${refused.map((p) => p.code).join(',')}), ${inGap} taken while the clients were away; ` +
      `every client got every taken post once, in order`);

    // The restarted instance has the history: a client resuming there from
    // an early id another instance gave gets everything after it, in order.
    const resumeFrom = streams[0].results[4];
    const direct = openStream(`${restarted.url}/events`, undefined, { lastEventId: resumeFrom.id });
    streams.push(direct);
    const rest = streams[0].results.slice(5).map((r) => r.status);
    await waitAll([direct], 'the events after its id', (stream) => stream.results.length >= rest.length, 15000);
    await sleep(300);
    assert.deepEqual(direct.results.map((r) => r.status), rest);
    assert.deepEqual(direct.results.map((r) => r.id), streams[0].results.slice(5).map((r) => r.id));
  });
});
