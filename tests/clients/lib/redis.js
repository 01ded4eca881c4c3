// A redis-server of a test's own on the loopback address, with no
// persistence and a temporary directory; `stop` ends it by PID.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { connects } from './probe.js';
import { onPath, startCollecting } from './process.js';

export const redisPath = onPath('redis-server');

export async function startRedis(port) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'client-tests-redis-'));
  const redis = startCollecting(redisPath, [
    '--bind', '127.0.0.1', '--port', String(port), '--save', '', '--appendonly', 'no', '--dir', folder,
  ]);
  const stop = async () => {
    await redis.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  };
  try {
    await redis.stdout.waitFor(/Ready to accept connections/, { timeoutMs: 10000 });
    if (!(await connects('127.0.0.1', port))) throw new Error(`redis-server does not answer on port ${port}`);
  } catch (error) {
    await stop();
    throw new Error(`${error.message}; stderr: ${redis.stderr.text}`);
  }
  return { url: `redis://127.0.0.1:${port}`, stop };
}
