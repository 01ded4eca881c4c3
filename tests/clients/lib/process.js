// Runs client programs with bounded time, and collects the text they print.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';

import { Watched, within } from './wait.js';

export function onPath(program) {
  const found = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : undefined;
}

// Runs a program to its end; kills it by PID if it outlives timeoutMs.
export async function run(program, args, { timeoutMs = 15000 } = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const exited = once(child, 'close');
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  try {
    const [code, signal] = await exited;
    if (signal) throw new Error(`${program} ${args.join(' ')} ended by ${signal}; stderr:\n${stderr}`);
    return { code, stdout, stderr };
  } finally {
    clearTimeout(timer);
  }
}

// Text that arrives in pieces (a child's output, say), with a bounded wait
// for a pattern to show up in it.
export class Collected extends Watched {
  constructor() {
    super();
    this.text = '';
  }

  add(chunk) {
    this.text += chunk;
    this.changed();
  }

  // Waits until `pattern` matches the text from offset `from` on; returns the match.
  waitFor(pattern, { from = 0, timeoutMs = 5000 } = {}) {
    return this.until(
      () => pattern.exec(this.text.slice(from)) ?? undefined,
      timeoutMs,
      () => `no ${pattern} within ${timeoutMs} ms in:\n${JSON.stringify(this.text.slice(from))}`,
    );
  }
}

// Starts a long-running client whose standard output is collected; `stop`
// ends it by PID.
export function startCollecting(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = new Collected();
  const stderr = new Collected();
  child.stdout.setEncoding('utf8').on('data', (chunk) => stdout.add(chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => stderr.add(chunk));
  const closed = once(child, 'close');
  return {
    child,
    stdout,
    stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        if ((await within(closed, 3000)) === undefined) {
          child.kill('SIGKILL');
          await closed;
        }
      }
    },
  };
}
