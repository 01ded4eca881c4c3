// Probes that a test (or the cluster test) makes before it talks to a
// server: does the port take a connection, does /health answer OK.
import net from 'node:net';

// True when a TCP connection to host:port succeeds within timeoutMs.
export function connects(host, port, timeoutMs = 500) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// True when GET baseUrl/health answers 200 "OK" within a second.
export async function healthy(baseUrl) {
  try {
    const response = await fetch(`${baseUrl}/health`, { signal: AbortSignal.timeout(1000) });
    return response.status === 200 && (await response.text()) === 'OK';
  } catch {
    return false;
  }
}
