// A small cluster on this machine: Redis and three service instances, each
// in a network namespace of its own on a private bridge, and nginx in front
// of them on the loopback address of the namespace the test runs in.
// Everything is named after this process's PID and removed afterwards
// (processes by PID, namespaces, links, the temporary folder), also when a
// test fails or the process is interrupted.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { setTimeout as sleep } from 'node:timers/promises';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { connects, healthy } from '../../clients/lib/probe.js';
import { Collected } from '../../clients/lib/process.js';
import { ServiceLog, inCI } from '../../clients/lib/service.js';
import { within } from '../../clients/lib/wait.js';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const renderScript = path.join(repository, 'deploy/render-nginx-conf');

export const servicePort = 8081;
// What an instance logs once it listens on its Redis channel, at start and
// after a loss.
// (With replay, the stream's reader: "reading webhook-sse:stream ...".)
export const subscribedLine = /^Redis backplane: (subscribed to|back on|reading) /;
export const lostLine = /^Redis backplane: lost /;
export const redisPort = 6379;

// The network (namespaces, links, the bridge, their names and addresses) is
// built by cluster_network.py, which the benchmark's cluster row uses too.
const networkScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'cluster_network.py');

function network(step, args = []) {
  const result = spawnSync('python3', [networkScript, step, ...args], { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`cluster_network.py ${step} failed (${result.status}): ${(result.stderr || result.error?.message || '').trim()}`);
  }
  return result.stdout;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

function killQuietly(pid, signal = 'SIGKILL') {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
  } catch {
    return '';
  }
}

function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Removes the temporary folder an earlier run of this test left when it was
// killed (its network goes at the next cluster_network.py make).
function sweepStaleFolders() {
  for (const name of fs.readdirSync(os.tmpdir())) {
    const match = /^webhook-sse-cluster-(\d+)-/.exec(name);
    if (!match || alive(Number(match[1]))) continue;
    // Its nginx runs in this namespace: ended by the PID in its pid file,
    // if that process is still the nginx started on that folder.
    const folder = path.join(os.tmpdir(), name);
    const pid = Number(fs.readFileSync(path.join(folder, 'nginx/nginx.pid'), { encoding: 'utf8', flag: 'a+' }).trim());
    if (pid > 0 && commandLine(pid).includes(folder)) {
      for (const worker of childrenOf(pid)) killQuietly(worker);
      killQuietly(pid);
    }
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// Whether this process may make network namespaces: tries one and removes it.
export function canMakeNamespaces() {
  const probe = `wsse-${process.pid}-probe`;
  const made = spawnSync('ip', ['netns', 'add', probe], { encoding: 'utf8' });
  if (made.status !== 0) return { ok: false, reason: (made.stderr || made.error?.message || '').trim() };
  spawnSync('ip', ['netns', 'del', probe]);
  return { ok: true };
}

export function onPath(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

async function freeLoopbackPort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A process started by the cluster, with its standard error (and output)
// collected, ended by PID.
class Child {
  constructor(name, program, args, { env, log = new ServiceLog() } = {}) {
    this.name = name;
    this.log = log;
    this.output = new Collected();
    this.process = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: env ?? process.env });
    this.pid = this.process.pid;
    this.process.stdout.setEncoding('utf8').on('data', (chunk) => this.output.add(chunk));
    this.process.stderr.setEncoding('utf8').on('data', (chunk) => {
      this.log.feed(chunk);
      this.output.add(chunk);
    });
    this.exited = once(this.process, 'exit').then(([code, signal]) => ({ code, signal }));
    this.process.on('error', () => {});
  }

  get running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  signal(name) {
    if (this.running) killQuietly(this.pid, name);
  }

  // SIGTERM, then SIGKILL if it has not ended within graceMs.
  async stop(graceMs = 3000) {
    if (!this.running) return this.exited;
    killQuietly(this.pid, 'SIGTERM');
    if ((await within(this.exited, graceMs)) === undefined) killQuietly(this.pid, 'SIGKILL');
    return this.exited;
  }
}

// Polls `probe` until it returns true, or throws after timeoutMs.
export async function poll(what, probe, { timeoutMs = 10000, everyMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(everyMs);
  }
}

export class Cluster {
  // `env`: further settings of every instance.
  constructor({ binary, instances = ['a', 'b', 'c'], clientHeaderTimeout = '3s', env = {} }) {
    this.binary = binary;
    this.instanceEnv = env;
    this.clientHeaderTimeout = clientHeaderTimeout;
    // Redis's role first, as cluster_network.py takes them; the names and
    // addresses come from it at start.
    this.roles = ['redis', ...instances];
    this.hosts = new Map();
    this.instanceRoles = instances;
    this.children = new Set();
    this.networkMade = false;
    this.temp = undefined;
    this.instances = new Map();
  }

  get redisUrl() {
    return `redis://${this.hosts.get('redis').address}:${redisPort}`;
  }

  instanceUrl(role) {
    return `http://${this.hosts.get(role).address}:${servicePort}`;
  }

  async start() {
    sweepStaleFolders();
    this.temp = fs.mkdtempSync(path.join(os.tmpdir(), `webhook-sse-cluster-${process.pid}-`));
    // nginx workers run unprivileged and create their temporary folders here.
    fs.chmodSync(this.temp, 0o755);
    this.#installCleanupOnExit();

    const layout = JSON.parse(network('make', ['--owner', String(process.pid), ...this.roles]));
    this.networkMade = true;
    for (const [role, host] of Object.entries(layout.hosts)) this.hosts.set(role, { role, ...host });

    await this.startRedis();
    await Promise.all(this.instanceRoles.map((role) => this.startInstance(role)));
    await this.startNginx();
    return this;
  }

  #spawn(name, program, args, options) {
    const child = new Child(name, program, args, options);
    this.children.add(child);
    child.exited.then(() => this.children.delete(child));
    return child;
  }

  async startRedis() {
    const host = this.hosts.get('redis');
    const folder = path.join(this.temp, 'redis');
    fs.mkdirSync(folder, { recursive: true });
    this.redis = this.#spawn('redis', 'ip', [
      'netns', 'exec', host.namespace,
      'redis-server', '--bind', host.address, '--port', String(redisPort),
      '--save', '', '--appendonly', 'no', '--protected-mode', 'no', '--dir', folder,
    ]);
    await this.redis.output.waitFor(/Ready to accept connections/, { timeoutMs: 10000 });
    await poll('redis answers', () => connects(host.address, redisPort));
    return this.redis;
  }

  async stopRedis() {
    return this.redis.stop();
  }

  async startInstance(role) {
    const host = this.hosts.get(role);
    const child = this.#spawn(role, 'ip', ['netns', 'exec', host.namespace, this.binary], {
      env: { ...process.env, ...this.instanceEnv, WEBHOOK_SSE_REDIS_URL: this.redisUrl },
    });
    const url = this.instanceUrl(role);
    const ready = poll(`instance ${role} answers ${url}/health`, async () => {
      if (!child.running) throw new Error(`instance ${role} exited at start:\n${child.output.text}`);
      return healthy(url);
    });
    await ready;
    await child.log.waitFor('Webhook SSE server starting on :8081', { timeoutMs: 1000 });
    // Events posted elsewhere reach it only once it has subscribed.
    await child.log.waitFor(subscribedLine, { timeoutMs: 5000 });
    const instance = { role, url, address: host.address, child, log: child.log };
    this.instances.set(role, instance);
    return instance;
  }

  async startNginx() {
    this.nginxPort = await freeLoopbackPort();
    const upstreams = this.instanceRoles.map((role) => `${this.hosts.get(role).address}:${servicePort}`);
    const rendered = spawnSync(renderScript, [
      '--listen', `127.0.0.1:${this.nginxPort}`,
      '--client-header-timeout', this.clientHeaderTimeout,
      ...upstreams,
    ], { encoding: 'utf8' });
    if (rendered.status !== 0) throw new Error(`render-nginx-conf failed: ${rendered.stderr}`);
    const folder = path.join(this.temp, 'nginx');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'webhook-sse.conf'), rendered.stdout);
    // The main file around the rendered one, everything in the temporary folder.
    fs.writeFileSync(path.join(folder, 'nginx.conf'), [
      'daemon off;',
      'worker_processes 2;',
      'worker_rlimit_nofile 16384;',
      `pid ${folder}/nginx.pid;`,
      `error_log ${folder}/error.log info;`,
      'events { worker_connections 4096; }',
      'http {',
      `  access_log ${folder}/access.log;`,
      `  client_body_temp_path ${folder}/body;`,
      `  proxy_temp_path ${folder}/proxy;`,
      `  fastcgi_temp_path ${folder}/fastcgi;`,
      `  uwsgi_temp_path ${folder}/uwsgi;`,
      `  scgi_temp_path ${folder}/scgi;`,
      `  include ${folder}/webhook-sse.conf;`,
      '}',
      '',
    ].join('\n'));
    this.nginxFolder = folder;
    this.nginx = this.#spawn('nginx', 'nginx', ['-p', folder, '-e', `${folder}/error.log`, '-c', `${folder}/nginx.conf`]);
    this.nginxUrl = `http://127.0.0.1:${this.nginxPort}`;
    await poll('nginx answers /health', async () => {
      if (!this.nginx.running) throw new Error(`nginx exited at start:\n${this.nginx.output.text}${this.nginxErrors()}`);
      return healthy(this.nginxUrl);
    });
  }

  nginxErrors() {
    try {
      return fs.readFileSync(path.join(this.nginxFolder, 'error.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // PIDs of nginx's workers: a master killed hard leaves them behind.
  #nginxWorkers() {
    return this.nginx?.running ? childrenOf(this.nginx.pid) : [];
  }

  async stop() {
    const workers = this.#nginxWorkers();
    await Promise.all([...this.children].map((child) => child.stop()));
    for (const pid of workers) killQuietly(pid);
    this.#removeNetwork();
  }

  #removeNetwork() {
    if (this.networkMade) {
      // Ends by PID anything of ours still in the namespaces, then removes
      // them and the links.
      network('remove', ['--owner', String(process.pid), ...this.roles]);
      this.networkMade = false;
    }
    if (this.temp) {
      fs.rmSync(this.temp, { recursive: true, force: true });
      this.temp = undefined;
    }
  }

  #installCleanupOnExit() {
    const now = () => {
      for (const pid of this.#nginxWorkers()) killQuietly(pid);
      for (const child of this.children) killQuietly(child.pid);
      this.#removeNetwork();
    };
    process.once('exit', now);
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      process.once(signal, () => {
        now();
        process.exit(130);
      });
    }
  }
}

// A fetch for the eventsource package that connects from a chosen loopback
// source address, so that many streams do not all count against nginx's
// per-address connection limit. The client's own logic (parsing, reconnect,
// error events) is untouched.
export function fetchFrom(localAddress) {
  return (url, init = {}) => new Promise((resolve, reject) => {
    const request = http.request(url, {
      method: init.method ?? 'GET',
      headers: init.headers,
      signal: init.signal,
      localAddress,
    }, (response) => {
      const headers = new Headers();
      for (const [name, value] of Object.entries(response.headers)) {
        headers.set(name, Array.isArray(value) ? value.join(', ') : value);
      }
      const body = response.statusCode === 204 ? null : Readable.toWeb(response);
      resolve(new Response(body, { status: response.statusCode, headers }));
    });
    request.on('error', reject);
    request.end();
  });
}

// What a cluster test needs before it starts: the binary (SERVICE_BINARY),
// ip, nginx, redis-server, the npm eventsource package, root and network
// namespaces. Returns the binary and the EventSource class; where something
// is missing, exits 77 (skipped) with the reason, except under CI, where it
// throws.
export async function clusterPrerequisites(name) {
  const unavailable = (reason) => {
    if (inCI) throw new Error(`${name} cannot run under CI: ${reason}`);
    console.log(`SKIP ${name}: ${reason}`);
    process.exit(77);
  };
  const binary = process.env.SERVICE_BINARY;
  if (!binary) throw new Error('SERVICE_BINARY must name the built webhook-sse-server binary');
  for (const program of ['ip', 'python3', 'nginx', 'redis-server']) {
    if (!onPath(program)) unavailable(`${program} is not installed (scripts/install-deps --test)`);
  }
  let EventSource;
  try {
    const resolved = createRequire(path.join(repository, 'tests/clients/package.json')).resolve('eventsource');
    EventSource = (await import(pathToFileURL(resolved.replace(/index\.cjs$/, 'index.js')).href)).EventSource;
  } catch {
    unavailable('the npm package eventsource is missing (tests/clients/setup)');
  }
  if (process.getuid?.() !== 0) unavailable('network namespaces need root');
  const probe = canMakeNamespaces();
  if (!probe.ok) unavailable(`cannot make a network namespace: ${probe.reason}`);
  return { binary, EventSource };
}

// The stream count an instance last logged.
export function streamTotal(instance) {
  const last = instance.log.lines.findLast((line) => /^(New SSE client connected|SSE client disconnected)\. Total: \d+$/.test(line));
  return last ? Number(last.split('Total: ')[1]) : 0;
}

// Waits until `predicate` holds for every stream (each a Watched with its
// results and errors).
export function waitAll(streams, what, predicate, timeoutMs = 10000) {
  return Promise.all(streams.map((stream, index) =>
    stream.until(() => (predicate(stream) ? true : undefined), timeoutMs,
      () => `stream ${index}: ${what} not within ${timeoutMs} ms; results ${JSON.stringify(stream.results)}, ${stream.errors} errors`)));
}
