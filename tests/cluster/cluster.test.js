// Three instances joined through Redis behind nginx (deploy/), each in a
// network namespace of its own, read by 300 npm `eventsource` clients:
// streams spread over the instances, every post reaches every stream once
// and in one order, an instance killed or Redis restarted disturbs only what
// it must, and nginx cuts clients that trickle their headers.
//
//   SERVICE_BINARY=build/service/webhook-sse-server node tests/cluster/cluster.test.js
//
// Needs root (network namespaces), ip, nginx, redis-server and the npm
// packages of tests/clients. Where namespaces cannot be made it exits 77
// (skipped) with the reason, except under CI, where it fails.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Watched } from '../clients/lib/wait.js';
import { Cluster, clusterPrerequisites, fetchFrom, lostLine, poll, streamTotal, subscribedLine, waitAll } from './lib/cluster.js';

const { binary, EventSource } = await clusterPrerequisites('cluster test');

const streamCount = 300;
// nginx allows 64 requests at once per client address: the streams come
// from this many loopback addresses.
const sourceAddresses = Array.from({ length: 10 }, (_, i) => `127.0.0.${20 + i}`);
// Time for an event to reach every stream, and for a stream to settle after
// its greeting.
const settleMs = 300;

// One eventsource client and what it saw: every message in order, its error
// events (one per lost connection) and when each connection opened.
function openStream(url, localAddress) {
  const source = new EventSource(url, { fetch: fetchFrom(localAddress) });
  const seen = new Watched();
  Object.assign(seen, { source, greetings: 0, results: [], errors: 0, opened: [], failedAt: [] });
  source.addEventListener('open', () => {
    seen.opened.push(Date.now());
    seen.changed();
  });
  source.addEventListener('message', (event) => {
    const data = JSON.parse(event.data);
    if (data.type === 'connected') seen.greetings += 1;
    else if (data.type === 'result') seen.results.push(data.status);
    else throw new Error(`unexpected event ${event.data}`);
    seen.changed();
  });
  source.addEventListener('error', () => {
    seen.errors += 1;
    seen.failedAt.push(Date.now());
    seen.changed();
  });
  return seen;
}

let sequence = 0;
function payload(label) {
  sequence += 1;
  return { status: `${label}-${sequence}`, took: `${sequence}ms`, url: `https://ci.example/run/${sequence}`, content: `run ${sequence}` };
}

async function post(base, body) {
  const response = await fetch(`${base}/webhook`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  });
  return { status: response.status, text: await response.text(), server: response.headers.get('server') };
}

describe('three instances behind nginx, joined through Redis', { timeout: 150000 }, () => {
  let cluster;
  let instances;
  const streams = [];

  before(async () => {
    cluster = await new Cluster({ binary, clientHeaderTimeout: '3s' }).start();
    instances = [...cluster.instances.values()];
  });

  // On a failure, what each process said, for the report.
  let failed = false;
  const step = (name, body) => test(name, async (t) => {
    try {
      await body(t);
    } catch (error) {
      failed = true;
      throw error;
    }
  });

  after(async () => {
    for (const stream of streams) stream.source.close();
    if (failed && cluster) {
      for (const instance of cluster.instances.values()) {
        const exit = instance.child.running ? 'running' : JSON.stringify(instance.child.process.signalCode ?? instance.child.process.exitCode);
        console.log(`--- instance ${instance.role} (${exit}), last log lines:\n${instance.log.lines.slice(-15).join('\n')}`);
      }
      console.log(`--- nginx error log:\n${cluster.nginxErrors().split('\n').filter((line) => !line.includes('[info]')).slice(-15).join('\n')}`);
    }
    await cluster?.stop();
  });

  // Posts through nginx one at a time, settleMs apart, and waits until
  // every stream in `readers` has them.
  async function spacedPosts(label, count, readers) {
    const posted = [];
    for (let i = 0; i < count; i++) {
      const body = payload(label);
      const reply = await post(cluster.nginxUrl, body);
      assert.deepEqual([reply.status, reply.text], [200, 'OK'], `post ${body.status}`);
      posted.push(body.status);
      await sleep(settleMs);
    }
    await waitAll(readers, `${label} posts`, (stream) => posted.every((status) => stream.results.includes(status)));
    return posted;
  }

  step('300 streams through nginx are spread over all three instances', async () => {
    for (let i = 0; i < streamCount; i++) {
      streams.push(openStream(`${cluster.nginxUrl}/events`, sourceAddresses[i % sourceAddresses.length]));
    }
    await waitAll(streams, 'greeting', (stream) => stream.greetings === 1);
    await poll('instances log 300 streams', () => instances.reduce((sum, instance) => sum + streamTotal(instance), 0) === streamCount);
    const totals = instances.map(streamTotal);
    console.log(`streams per instance: ${instances.map((instance, i) => `${instance.role}=${totals[i]}`).join(' ')}`);
    // least_conn over one shared zone: close to a third each.
    for (const [i, total] of totals.entries()) {
      assert.ok(total >= streamCount / 3 - 20 && total <= streamCount / 3 + 20,
        `instance ${instances[i].role} holds ${total} of ${streamCount} streams: ${totals}`);
    }
    await sleep(settleMs);
  });

  step('spaced posts through nginx reach every stream exactly once, whichever instance takes them', async () => {
    const marks = instances.map((instance) => instance.log.mark());
    const posted = await spacedPosts('spaced', 6, streams);
    await sleep(settleMs);
    for (const [index, stream] of streams.entries()) {
      assert.deepEqual(stream.results, posted, `stream ${index}`);
    }
    // The posts were taken by more than one instance, so events crossed
    // from one instance to the streams of the others.
    const takers = instances.filter((instance, i) =>
      instance.log.since(marks[i]).some((line) => line.startsWith('Received webhook: status=spaced-')));
    assert.ok(takers.length >= 2, `only ${takers.map((i) => i.role)} took the posts`);
  });

  step('concurrent posts to different instances arrive in one order on every stream', async () => {
    const before = streams.map((stream) => stream.results.length);
    const bodies = [];
    const replies = await Promise.all(instances.flatMap((instance) =>
      Array.from({ length: 10 }, () => {
        const body = payload(`burst-${instance.role}`);
        bodies.push(body.status);
        return post(instance.url, body);
      })));
    assert.deepEqual(replies.map((reply) => reply.status), replies.map(() => 200));
    const last = (stream) => stream.results.length - before[streams.indexOf(stream)];
    // A stream still writing one event misses the next, so each stream gets
    // a part of the burst; wait until the streams are quiet.
    await poll('the burst has been delivered', async () => {
      const counts = streams.map(last);
      await sleep(settleMs);
      return counts.every((count, i) => count === last(streams[i]));
    });
    const orders = streams.map((stream, i) => stream.results.slice(before[i]));

    // One order for all: every stream's sequence must fit one sequence of
    // the whole burst, which is what Redis handed every instance.
    const after = new Map(bodies.map((status) => [status, new Set()]));
    for (const [index, order] of orders.entries()) {
      assert.equal(new Set(order).size, order.length, `stream ${index} got an event twice: ${order}`);
      for (const status of order) assert.ok(after.has(status), `stream ${index} got ${status}, not of the burst`);
      for (let i = 1; i < order.length; i++) after.get(order[i - 1]).add(order[i]);
    }
    const incoming = new Map(bodies.map((status) => [status, 0]));
    for (const next of after.values()) for (const status of next) incoming.set(status, incoming.get(status) + 1);
    const sorted = [];
    const free = bodies.filter((status) => incoming.get(status) === 0);
    while (free.length) {
      const status = free.pop();
      sorted.push(status);
      for (const next of after.get(status)) {
        incoming.set(next, incoming.get(next) - 1);
        if (incoming.get(next) === 0) free.push(next);
      }
    }
    assert.equal(sorted.length, bodies.length,
      `streams disagree on the order of ${bodies.filter((status) => !sorted.includes(status))}`);

    const seen = new Set(orders.flat());
    assert.deepEqual(bodies.filter((status) => !seen.has(status)), [], 'events no stream got');
    const complete = orders.filter((order) => order.length === bodies.length).length;
    const delivered = orders.reduce((sum, order) => sum + order.length, 0);
    console.log(`burst of ${bodies.length} posts: ${complete} of ${streams.length} streams got all, ` +
      `${delivered} of ${bodies.length * streams.length} deliveries, one order on all`);
    // The order is checked on long sequences, not on scraps.
    assert.ok(orders.every((order) => order.length >= bodies.length / 2), `a stream got less than half: ${orders.map((o) => o.length)}`);
  });

  step('nginx cuts a client that trickles its headers, before any instance sees it', async () => {
    const marks = instances.map((instance) => instance.log.mark());
    const request = 'GET /events HTTP/1.1\r\nHost: cluster.test\r\nAccept: text/event-stream\r\n\r\n';
    const socket = net.connect({ host: '127.0.0.1', port: cluster.nginxPort, localAddress: '127.0.0.9' });
    let received = '';
    socket.setEncoding('utf8').on('data', (chunk) => (received += chunk));
    socket.on('error', () => {});
    const closed = new Promise((resolve) => socket.once('close', resolve));
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    const started = Date.now();
    let sent = 0;
    let cut = false;
    closed.then(() => (cut = true));
    while (!cut && sent < request.length && Date.now() - started < 15000) {
      socket.write(request[sent]);
      sent += 1;
      await Promise.race([sleep(1000), closed]);
    }
    const elapsed = Date.now() - started;
    socket.destroy();
    console.log(`trickling client cut after ${elapsed} ms, ${sent} of ${request.length} bytes sent`);
    assert.ok(cut, 'nginx kept the trickling connection open');
    assert.ok(sent < request.length, 'the whole header got through');
    assert.ok(elapsed >= 2500 && elapsed <= 6000, `cut after ${elapsed} ms with a 3 s header timeout`);
    assert.equal(received, '', 'nginx answered instead of closing');
    await sleep(500);
    for (const [i, instance] of instances.entries()) {
      assert.deepEqual(instance.log.since(marks[i]).filter((line) => line.startsWith('New SSE client')), [],
        `instance ${instance.role} saw the trickling client`);
    }

    // The same request sent whole does reach an instance. The connection
    // stays open meanwhile: nginx drops a request whose client has gone.
    const whole = net.connect({ host: '127.0.0.1', port: cluster.nginxPort, localAddress: '127.0.0.9' });
    whole.on('error', () => {});
    whole.write(request);
    try {
      await poll('a whole request reaches an instance', () =>
        instances.some((instance, i) => instance.log.since(marks[i]).some((line) => line.startsWith('New SSE client connected'))), { timeoutMs: 3000 });
    } finally {
      whole.destroy();
    }
    await poll('the whole request is counted out', () =>
      instances.reduce((sum, instance) => sum + streamTotal(instance), 0) === streamCount);
  });

  step('nginx refuses bodies above the service bound of 1 MiB and passes those at it', async () => {
    const marks = instances.map((instance) => instance.log.mark());
    const mebibyte = 1024 * 1024;
    for (const [size, status, server] of [[mebibyte, 400, undefined], [mebibyte + 1, 413, 'nginx']]) {
      // Not JSON, so that the one that gets through is refused by the
      // instance that parses it, and publishes nothing.
      const reply = await post(cluster.nginxUrl, 'x'.repeat(size));
      assert.equal(reply.status, status, `body of ${size} bytes`);
      if (server) assert.match(reply.server ?? '', /^nginx/);
    }
    await poll('the instance that parsed it logs the refusal', () =>
      instances.some((instance, i) => instance.log.since(marks[i]).some((line) => line.startsWith('Error parsing webhook JSON'))), { timeoutMs: 3000 });
    const bodyErrors = instances.flatMap((instance, i) => instance.log.since(marks[i]).filter((line) => line.startsWith('Error')));
    assert.equal(bodyErrors.length, 1, bodyErrors.join('\n'));
  });
  step('nginx holds at most 64 requests at once from one client address', async () => {
    const open = [];
    const request = () => new Promise((resolve, reject) => {
      const req = http.get(`${cluster.nginxUrl}/events`, { localAddress: '127.0.0.50', agent: false }, (response) => {
        open.push(req);
        resolve(response.statusCode);
        response.resume();
      });
      req.on('error', reject);
      req.setTimeout(5000, () => req.destroy(new Error('no answer')));
    });
    try {
      const statuses = await Promise.all(Array.from({ length: 64 }, request));
      assert.deepEqual(statuses, statuses.map(() => 200));
      assert.equal(await request(), 429, 'a 65th stream from the same address');
      assert.equal(await new Promise((resolve, reject) =>
        http.get(`${cluster.nginxUrl}/health`, { localAddress: '127.0.0.51', agent: false }, (response) => {
          response.resume();
          resolve(response.statusCode);
        }).on('error', reject)), 200, 'another address is not limited');
    } finally {
      for (const req of open) req.destroy();
    }
    await poll('the extra streams are counted out', () =>
      instances.reduce((sum, instance) => sum + streamTotal(instance), 0) === streamCount);
  });

  step('with Redis stopped posts get 503 and streams stay open; once it is back every instance publishes and delivers again', async () => {
    const marks = instances.map((instance) => instance.log.mark());
    const before = streams.map((stream) => stream.results.length);
    await cluster.stopRedis();
    const stoppedAt = Date.now();
    await Promise.all(instances.map((instance, i) => instance.log.waitFor(lostLine, { from: marks[i], timeoutMs: 5000 })));
    console.log(`Redis stopped: every instance logged the loss within ${Date.now() - stoppedAt} ms`);

    const replies = [];
    for (let round = 0; round < 3; round++) {
      for (const [name, base] of [...instances.map((instance) => [instance.role, instance.url]), ['nginx', cluster.nginxUrl]]) {
        const reply = await post(base, payload('outage'));
        replies.push(`${name}:${reply.status}`);
      }
      await sleep(200);
    }
    console.log(`posts while Redis was down: ${replies.join(' ')}`);
    assert.deepEqual(replies.filter((reply) => !reply.endsWith(':503')), [], 'a post was not refused with 503');
    await sleep(settleMs);
    for (const [index, stream] of streams.entries()) {
      assert.equal(stream.results.length, before[index], `stream ${index} got an event while Redis was down`);
      assert.equal(stream.errors, 0, `stream ${index} lost its connection while Redis was down`);
    }

    const restarting = Date.now();
    await cluster.startRedis();
    const ready = Date.now();
    const back = await Promise.all(instances.map(async (instance, i) => {
      await instance.log.waitFor(/^Redis backplane: back on /, { from: marks[i], timeoutMs: 5000 });
      return Date.now() - ready;
    }));
    console.log(`Redis restarted in ${ready - restarting} ms; instances subscribed again ${back.join('/')} ms after it was ready`);

    // A post to each instance, then through nginx: each instance publishes
    // again, and its events reach the streams of all three.
    const posted = [];
    for (const instance of instances) {
      const body = payload(`back-${instance.role}`);
      const reply = await post(instance.url, body);
      assert.deepEqual([reply.status, reply.text], [200, 'OK'], `post to ${instance.role} after Redis came back`);
      posted.push(body.status);
      await sleep(settleMs);
    }
    posted.push(...(await spacedPosts('back', 2, streams)));
    await sleep(settleMs);
    for (const [index, stream] of streams.entries()) {
      assert.deepEqual(stream.results.slice(before[index]), posted, `stream ${index}`);
    }
    for (const instance of instances) {
      assert.ok(instance.child.running, `instance ${instance.role} ended`);
      assert.equal(instance.log.lines.filter((line) => line.startsWith('Webhook SSE server starting')).length, 1);
    }
  });

  step('SIGKILL of one instance: its clients reconnect through nginx to the others, the other streams see nothing of it', async () => {
    const victim = instances[2];
    const survivors = instances.slice(0, 2);
    const held = streamTotal(victim);
    assert.ok(held > 0);
    assert.deepEqual(streams.filter((stream) => stream.errors > 0), []);
    const before = streams.map((stream) => stream.results.length);

    const killedAt = Date.now();
    victim.child.signal('SIGKILL');
    await victim.child.exited;
    await poll(`the ${held} clients of the killed instance notice`, () => streams.filter((stream) => stream.errors > 0).length >= held, { timeoutMs: 5000 });
    const moved = streams.filter((stream) => stream.errors > 0);
    const stayed = streams.filter((stream) => stream.errors === 0);
    assert.equal(moved.length, held, 'clients that lost their stream, against the streams the killed instance held');

    // Posted while the moved clients wait to reconnect (3 s, the client's
    // default): the streams of the live instances get them.
    const meanwhile = await spacedPosts('meanwhile', 2, stayed);
    assert.ok(moved.every((stream) => stream.greetings === 1), 'a client reconnected before the posts: they prove nothing');

    await waitAll(moved, 'a new stream with its greeting', (stream) => stream.greetings === 2 && stream.source.readyState === EventSource.OPEN, 15000);
    const lost = moved.map((stream) => stream.failedAt[0] - killedAt);
    const reopened = moved.map((stream) => stream.opened.at(-1) - killedAt);
    console.log(`killed ${victim.role} holding ${held} streams: clients noticed within ${Math.max(...lost)} ms, ` +
      `all reopened through nginx ${Math.min(...reopened)}-${Math.max(...reopened)} ms after the kill`);
    await poll('the two others hold every stream', () =>
      survivors.reduce((sum, instance) => sum + streamTotal(instance), 0) === streamCount);
    console.log(`streams per instance after the kill: ${survivors.map((instance) => `${instance.role}=${streamTotal(instance)}`).join(' ')}`);
    await sleep(settleMs);

    // Posts through nginx, some of which it first offers to the dead instance.
    const next = await spacedPosts('after-kill', 4, streams);
    await sleep(settleMs);
    for (const stream of moved) {
      assert.equal(stream.errors, 1, 'a reconnect failed on its way');
      assert.deepEqual(stream.results.slice(before[streams.indexOf(stream)]), next, 'a moved stream missed or repeated an event');
    }
    for (const stream of stayed) {
      assert.deepEqual([stream.errors, stream.greetings], [0, 1], 'a stream of a live instance reconnected');
      assert.deepEqual(stream.results.slice(before[streams.indexOf(stream)]), [...meanwhile, ...next],
        'a stream of a live instance missed or repeated an event');
    }
  });
});
