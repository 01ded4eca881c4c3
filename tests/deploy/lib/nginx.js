// A stock Debian 12 nginx for the deploy tests: a copy of this machine's
// /etc/nginx (Debian's nginx.conf and its default site, which is the default
// server on port 80) with the rendered file in conf.d/, run in the
// foreground by the test, in its own network namespace
// (tests/deploy/in-own-network), and ended by its PID.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { onPath, run } from '../../clients/lib/process.js';
import { within } from '../../clients/lib/wait.js';

export const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const render = path.join(repository, 'deploy/render-nginx-conf');
export const stockConfig = '/etc/nginx';
export const curl = onPath('curl');
export const nginxBinary = onPath('nginx');
export const stockPresent = !!(curl && nginxBinary && fs.existsSync(path.join(stockConfig, 'sites-enabled/default')));

// Debian's /etc/nginx copied into `folder`, every path of it (config, pid,
// logs, temporary files) moved there; nothing else changed but what
// `edit` does to nginx.conf's text.
export function copyStockLayout(folder, edit = (text) => text) {
  fs.cpSync(stockConfig, folder, { recursive: true, dereference: true });
  fs.mkdirSync(path.join(folder, 'log'));
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((kind) => `\t${kind}_temp_path ${folder}/${kind}-temp;`).join('\n');
  for (const file of ['nginx.conf', 'sites-enabled/default']) {
    const where = path.join(folder, file);
    const moved = fs.readFileSync(where, 'utf8')
      .replaceAll(`${stockConfig}/`, `${folder}/`)
      .replaceAll('/var/log/nginx/', `${folder}/log/`)
      .replace(/^pid .*;$/m, `pid ${folder}/nginx.pid;`)
      .replace(/^http \{$/m, `http {\n${temp}`);
    fs.writeFileSync(where, file === 'nginx.conf' ? edit(moved) : moved);
  }
}

// Renders with `args` into conf.d/; returns what the renderer printed on
// standard error.
export async function renderInto(folder, args) {
  const rendered = await run(render, args);
  assert.equal(rendered.code, 0, rendered.stderr);
  fs.writeFileSync(path.join(folder, 'conf.d/webhook-sse.conf'), rendered.stdout);
  return rendered.stderr;
}

export function nginxArgs(folder) {
  return ['-c', path.join(folder, 'nginx.conf'), '-e', path.join(folder, 'log/error.log')];
}

// nginx in the foreground, ended by its PID (and its workers by theirs),
// once `ready` (a URL and the Host to send) answers with one of `statuses`.
export async function startNginx(folder, { url = 'http://127.0.0.1/health', host, statuses = ['200'] } = {}) {
  const checked = await run(nginxBinary, [...nginxArgs(folder), '-t']);
  assert.equal(checked.code, 0, checked.stderr);
  const child = spawn(nginxBinary, [...nginxArgs(folder), '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (errors += chunk));
  const exited = once(child, 'exit');
  const hostArgs = host ? ['-H', `Host: ${host}`] : [];
  for (let attempt = 0; ; attempt++) {
    const probe = await run(curl, ['-s', '-o', '/dev/null', '-w', '%{http_code}', ...hostArgs, url]);
    if (statuses.includes(probe.stdout)) break;
    if (child.exitCode !== null || attempt === 100) {
      throw new Error(`nginx did not answer ${url} (${probe.stdout}):\n${errors}`);
    }
    await within(exited, 50);
  }
  return {
    pid: child.pid,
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
