// Starts the built service for one test file, records its log and stops it by
// PID. Everything talks to the fixed port on the loopback address only.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';

import { connects, healthy } from './probe.js';
import { Watched, within } from './wait.js';

export const host = '127.0.0.1';
export const port = 8081;
export const baseUrl = `http://${host}:${port}`;

export const eventsAllowedOrigin = 'https://dashboard.example.com';
export const webhookAllowedOrigin = 'https://results.example.org';
export const foreignOrigin = 'https://intruder.example.net';

export const inCI = !!process.env.CI && process.env.CI !== 'false' && process.env.CI !== '0';

// A missing tool or package fails the test under CI and skips it elsewhere.
export function requireOrSkip(t, what, available) {
  if (available) return true;
  const message = `${what} is missing; run tests/clients/setup first`;
  if (inCI) throw new Error(message);
  t.skip(message);
  return false;
}

// Imports an npm package of this folder, or returns undefined when it is not installed.
export async function importOptional(name) {
  try {
    return await import(name);
  } catch (error) {
    if (error?.code === 'ERR_MODULE_NOT_FOUND') return undefined;
    throw error;
  }
}

const portAnswers = () => connects(host, port);
const healthAnswers = () => healthy(baseUrl);

// The service's log on standard error, one entry per line with the date
// and time prefix removed.
export class ServiceLog extends Watched {
  constructor() {
    super();
    this.lines = [];
    this.partial = '';
  }

  feed(chunk) {
    this.partial += chunk;
    const parts = this.partial.split('\n');
    this.partial = parts.pop();
    for (const raw of parts) {
      const match = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/.exec(raw);
      this.lines.push(match ? match[1] : `(unprefixed) ${raw}`);
    }
    this.changed();
  }

  // A position in the log, to look only at what comes after it.
  mark() {
    return this.lines.length;
  }

  since(mark) {
    return this.lines.slice(mark);
  }

  // Waits until a line after `from` equals (string) or matches (RegExp)
  // `pattern`, and returns that line.
  waitFor(pattern, { from = 0, timeoutMs = 5000 } = {}) {
    const test = (line) => (typeof pattern === 'string' ? line === pattern : pattern.test(line));
    return this.until(
      () => this.lines.slice(from).find(test),
      timeoutMs,
      () => `service log has no line matching ${pattern} within ${timeoutMs} ms; lines since mark:\n${this.since(from).join('\n')}`,
    );
  }
}

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

// Starts the binary named by SERVICE_BINARY (or `binary`: a wrapper that
// execs it), with `env` added to this
// process's environment. Waits (bounded) while another process holds the
// port, and until the new process answers the health probe.
export async function startService({ env = {}, busyWaitMs = 120000, readyTimeoutMs = 10000, binary = process.env.SERVICE_BINARY } = {}) {
  if (!binary) throw new Error('SERVICE_BINARY must name the built webhook-sse-server binary');

  const busyDeadline = Date.now() + busyWaitMs;
  for (let attempt = 1; ; attempt++) {
    while (await portAnswers()) {
      if (Date.now() > busyDeadline) throw new Error(`port ${port} stayed busy for ${busyWaitMs} ms`);
      await sleep(500);
    }

    const log = new ServiceLog();
    const child = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
    running.add(child);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => log.feed(chunk));
    const exited = once(child, 'exit').then(([code, signal]) => {
      running.delete(child);
      return { code, signal };
    });
    let exit;
    exited.then((value) => (exit = value));
    const spawnFailed = once(child, 'error').then(([error]) => error);

    const readyDeadline = Date.now() + readyTimeoutMs;
    while (exit === undefined && Date.now() < readyDeadline) {
      const failure = await within(spawnFailed, 50);
      if (failure) throw new Error(`cannot start ${binary}: ${failure.message}`);
      if (await healthAnswers()) break;
    }
    // Another engineer's service may have taken the port between the probe
    // and the bind; then ours exits and the probe answered for theirs.
    await sleep(100);
    if (exit !== undefined) {
      if (!(await portAnswers()) || Date.now() > busyDeadline) {
        throw new Error(`service exited (${JSON.stringify(exit)}) at start; log:\n${log.lines.join('\n')}`);
      }
      await sleep(500 * Math.min(attempt, 4));
      continue;
    }
    if (Date.now() >= readyDeadline) {
      await stopChild(child, exited);
      throw new Error(`service did not answer on port ${port} within ${readyTimeoutMs} ms; log:\n${log.lines.join('\n')}`);
    }
    await log.waitFor('Webhook SSE server starting on :8081', { timeoutMs: 1000 });
    return {
      log,
      pid: child.pid,
      // Resolves to { code, signal } once the process has ended.
      exited,
      stop: () => stopChild(child, exited),
    };
  }
}

// On SIGTERM the service waits up to 5 s for its clients to close the
// streams it ended (a browser may keep the socket of a stream it refused to
// read and never look at it again), and then exits by itself; only past that
// is it killed.
const shutdownBoundMs = 5000;
const stopGraceMs = shutdownBoundMs + 3000;

async function stopChild(child, exited) {
  if (child.exitCode === null && child.signalCode === null) {
    process.kill(child.pid, 'SIGTERM');
    if ((await within(exited, stopGraceMs)) === undefined) {
      process.kill(child.pid, 'SIGKILL');
      await exited;
    }
  }
}

// A webhook body with a fresh marker, so a test can tell its own event from any other.
let counter = 0;
export function makePayload(label, extra = {}) {
  counter += 1;
  const marker = `${label}-${process.pid}-${counter}-${Date.now()}`;
  return {
    status: `ok ${marker}`,
    took: `${counter * 3}ms`,
    url: `https://builds.example.org/job/${marker}?a=1&b=<2>`,
    content: `<p class="x">Résumé & "quotes" ${marker}</p>`,
    ...extra,
  };
}

// Posts makePayload(label) with `content` to /webhook`query` and returns
// the reply's status.
export async function postContent(label, content, query = '') {
  const response = await fetch(`${baseUrl}/webhook${query}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...makePayload(label), content }),
    signal: AbortSignal.timeout(5000),
  });
  return response.status;
}

export function receivedLine(payload) {
  return `Received webhook: status=${payload.status}, url=${payload.url}, took=${payload.took}`;
}

// Checks that a result event's parsed data has exactly the six members and the posted values.
export function assertResultEvent(assert, data, payload, { before, after }) {
  assert.deepEqual(Object.keys(data).sort(), ['content', 'status', 'timestamp', 'took', 'type', 'url']);
  assert.equal(data.type, 'result');
  assert.equal(data.status, payload.status);
  assert.equal(data.took, payload.took);
  assert.equal(data.url, payload.url);
  assert.equal(data.content, payload.content);
  assert.match(data.timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/);
  const stamped = Date.parse(data.timestamp);
  // RFC 3339 at whole seconds: allow the second in which the post began.
  assert.ok(stamped >= Math.floor(before / 1000) * 1000 && stamped <= after, `timestamp ${data.timestamp} not within the post`);
}
