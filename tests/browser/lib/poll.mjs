// Polling with a deadline, for tests that wait for something to happen.

// Calls check until it returns without throwing and gives its result; after the deadline throws
// the last failure.
export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() >= deadline) throw e;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
