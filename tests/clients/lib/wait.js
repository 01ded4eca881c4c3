// Bounded waits that leave no timer behind.

// Resolves with `undefined` after ms unless cancelled first.
export function delay(ms) {
  let timer;
  let settle;
  const promise = new Promise((resolve) => {
    settle = resolve;
    timer = setTimeout(resolve, ms);
  });
  return { promise, cancel: () => (clearTimeout(timer), settle()) };
}

// Resolves with the first of `promise` and a timeout (then `undefined`).
export async function within(promise, ms) {
  const timer = delay(ms);
  try {
    return await Promise.race([promise, timer.promise]);
  } finally {
    timer.cancel();
  }
}

// A value that grows over time (a log, a child's output) and can be waited on.
export class Watched {
  constructor() {
    this.waiters = new Set();
  }

  changed() {
    for (const waiter of this.waiters) waiter();
  }

  // Waits until find() returns something other than undefined, or throws
  // describe() after timeoutMs.
  async until(find, timeoutMs, describe) {
    let found = find();
    if (found !== undefined) return found;
    const deadline = Date.now() + timeoutMs;
    let wake;
    const waiter = () => wake?.();
    this.waiters.add(waiter);
    try {
      while ((found = find()) === undefined) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(describe());
        await within(new Promise((resolve) => (wake = resolve)), left);
      }
      return found;
    } finally {
      this.waiters.delete(waiter);
    }
  }
}
