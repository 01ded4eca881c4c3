// Stream tokens for the client tests, minted by PyJWT through
// tests/support/mint_tokens.py with Debian's /usr/bin/python3 (the modules
// are Debian's), never by the service under test.
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const minter = fileURLToPath(new URL('../../support/mint_tokens.py', import.meta.url));

export const eventsSecret = 'client-tests-events-key';

// HS256 tokens keyed with `eventsSecret` and valid for an hour, one for each
// claims object of `claimsList` (exp added), in order.
export function mintTokens(claimsList) {
  const exp = Math.floor(Date.now() / 1000) + 3600;
  const orders = claimsList.map((claims) => ({ alg: 'HS256', key: eventsSecret, claims: { exp, ...claims } }));
  return new Promise((resolve, reject) => {
    const child = execFile('/usr/bin/python3', [minter], { timeout: 15000 }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`minting tokens failed: ${error.message} ${stderr}`));
      const tokens = stdout.trim().split('\n');
      if (tokens.length !== claimsList.length) return reject(new Error(`minted ${tokens.length} tokens, not ${claimsList.length}`));
      resolve(tokens);
    });
    child.stdin.end(JSON.stringify(orders));
  });
}
