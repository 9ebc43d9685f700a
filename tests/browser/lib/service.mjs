// Runs the built service binary as a child process on a port of the system's choosing (PORT=0)
// and waits until it answers; the port is read from its start-up line.
import { spawn } from "node:child_process";

// Settings of the calling environment that the child keeps; everything the service reads
// (ADMIN_API_KEY, DATABASE_URL, embedding settings, ...) comes only from the caller.
const kept = /^(PATH|HOME|TZ|LANG|LC_[A-Z]+|ASAN_OPTIONS|UBSAN_OPTIONS|LSAN_OPTIONS)$/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the binary with env (plus PORT=0) and waits for GET /health on the port that its line
// "Korvane API listening on :N" names. Gives { port, stop, explain }: stop() kills the process
// and waits for its end, and throws with the process's log if it had ended by itself before;
// explain() tells, for a failure message, whether the process ended by itself (allowing it a
// moment to do so) and what it logged. The process is also killed if this one exits.
export async function startService(binary, env, { readyWithin = 30000 } = {}) {
  if (!binary) throw new Error("KV_SERVICE_BINARY must name the built korvane-api");
  const base = Object.fromEntries(Object.entries(process.env).filter(([name]) => kept.test(name)));
  const child = spawn(binary, [], { env: { ...base, ...env, PORT: "0" }, stdio: ["ignore", "ignore", "pipe"] });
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

  const deadline = Date.now() + readyWithin;
  let port;
  for (;;) {
    let failure;
    if (ended) failure = `ended (${JSON.stringify(ended)}) before answering /health`;
    else if (Date.now() > deadline) failure = `did not answer /health within ${readyWithin} ms`;
    if (failure) {
      await stop().catch(() => {});
      throw new Error(`${binary} ${failure}; its log:\n${log}`);
    }
    port ??= Number(/ Korvane API listening on :(\d+)\n/.exec(log)?.[1]) || undefined;
    try {
      if (port && (await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  const explain = async () => {
    await Promise.race([exited, sleep(2000)]);
    return `${binary} ${ended ? `ended (${JSON.stringify(ended)})` : "is running"}; its log:\n${log}`;
  };
  return { port, stop, explain };
}
