// Launches the system's headless Chromium through playwright-core, with a fresh profile that is
// removed again on close.
import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch (e) {
    throw new Error(`playwright-core is not installed: run "npm ci" in tests/browser (scripts/install-deps does) (${e.message})`);
  }
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync("which", ["chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("chromium not found on PATH; install it (scripts/install-deps does) or set CHROMIUM to the browser");
  }
}

// Gives { context, close }; close() ends the browser and removes its profile. hostRules: where
// the browser reaches host:port pairs instead ("localhost:8080" -> "127.0.0.1:41234").
export async function launchChromium({ hostRules = {} } = {}) {
  const { chromium } = await loadPlaywright();
  const asRoot = process.getuid?.() === 0;  // Chromium refuses its sandbox to root
  const profile = await mkdtemp(join(tmpdir(), "kv-console-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath(),
      headless: true,
      chromiumSandbox: !asRoot,
      args: [
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        ...(asRoot ? ["--no-sandbox"] : []),
        ...(Object.keys(hostRules).length === 0 ? [] : [
          "--host-resolver-rules=" + Object.entries(hostRules).map(([from, to]) => `MAP ${from} ${to}`).join(", ")]),
      ],
      viewport: { width: 1280, height: 720 },
    });
  } catch (e) {
    await rm(profile, { recursive: true, force: true });
    throw e;
  }
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
