// Runs the built service binary as a child process on a fixed port and waits until it answers.
import { spawn } from "node:child_process";
import net from "node:net";

// Settings of the calling environment that the child keeps; everything the service reads
// (ADMIN_API_KEY, DATABASE_URL, embedding settings, ...) comes only from the caller.
const kept = /^(PATH|HOME|TZ|LANG|LC_[A-Z]+|ASAN_OPTIONS|UBSAN_OPTIONS|LSAN_OPTIONS)$/;

function assertPortFree(port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", (e) => reject(e.code !== "EADDRINUSE" ? e : new Error(
      `port ${port} is taken: the console test serves the page at http://localhost:${port}, the ` +
      "page's pre-filled base URL (other origins are refused by design); stop whatever listens there")));
    probe.listen(port, () => probe.close(resolve));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the binary with env (plus PORT) and waits for GET /health. Gives { stop, explain }:
// stop() kills the process and waits for its end, and throws with the process's log if it had
// ended by itself before; explain() tells, for a failure message, whether the process ended by
// itself (allowing it a moment to do so) and what it logged. The process is also killed if this
// one exits.
export async function startService(binary, env, { port = 8080, readyWithin = 30000 } = {}) {
  if (!binary) throw new Error("KV_SERVICE_BINARY must name the built korvane-api");
  await assertPortFree(port);
  const base = Object.fromEntries(Object.entries(process.env).filter(([name]) => kept.test(name)));
  const child = spawn(binary, [], { env: { ...base, ...env, PORT: String(port) }, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.setEncoding("utf8").on("data", (text) => { log += text; });
  let ended;
  const exited = new Promise((resolve) => {
    child.once("close", (code, signal) => resolve((ended ??= { code, signal })));
    child.once("error", (e) => resolve((ended ??= { error: e.message })));
  });
  const killOnExit = () => child.kill("SIGKILL");
  process.on("exit", killOnExit);
  const stop = async () => {
    process.off("exit", killOnExit);
    const endedEarly = ended;
    if (!ended) child.kill("SIGKILL");
    await exited;
    if (endedEarly) throw new Error(`${binary} ended by itself (${JSON.stringify(endedEarly)}); its log:\n${log}`);
  };

  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + readyWithin;
  for (;;) {
    let failure;
    if (ended) failure = `ended (${JSON.stringify(ended)}) before answering /health`;
    else if (Date.now() > deadline) failure = `did not answer /health within ${readyWithin} ms`;
    if (failure) {
      await stop().catch(() => {});
      throw new Error(`${binary} ${failure}; its log:\n${log}`);
    }
    try {
      if ((await fetch(url + "/health")).ok) break;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  const explain = async () => {
    await Promise.race([exited, sleep(2000)]);
    return `${binary} ${ended ? `ended (${JSON.stringify(ended)})` : "is running"}; its log:\n${log}`;
  };
  return { stop, explain };
}
