// The admin console in headless Chromium, served by the built service at http://localhost:8080
// (the page's pre-filled base URL) with a real PostgreSQL database, once more without a database,
// and once from another origin, to see that the key goes nowhere but the page's own origin. The
// service takes a free port; the browser reaches those two origins through stand-in listeners on
// free ports (lib/stand_in.mjs), so the test holds no fixed port.
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./lib/chromium.mjs";
import { createDatabase } from "./lib/database.mjs";
import { eventually } from "./lib/poll.mjs";
import { startService } from "./lib/service.mjs";
import { standIn } from "./lib/stand_in.mjs";

const sourceDir = process.env.KV_SOURCE_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const binary = process.env.KV_SERVICE_BINARY;
const origin = "http://localhost:8080";
const adminKey = "admin-" + randomBytes(16).toString("hex");
const FAILURE = "rgb(176, 0, 32)";  // #b00020
const SUCCESS = "rgb(11, 110, 79)";  // #0b6e4f

function artifactDir() {
  if (!process.env.KV_ARTIFACT_DIR) return mkdtempSync(join(tmpdir(), "kv-console-"));
  mkdirSync(process.env.KV_ARTIFACT_DIR, { recursive: true });
  return process.env.KV_ARTIFACT_DIR;
}

let service;  // the one running at the time

// Calls the service directly (not through the page); any answer outside 2xx fails the test.
async function api(method, path, { apiKey, body } = {}) {
  const headers = { "Content-Type": "application/json", "X-ADMIN-API-KEY": adminKey };
  if (apiKey) headers["X-API-KEY"] = apiKey;
  let res, text;
  try {
    res = await fetch(`http://127.0.0.1:${service.port}` + path, { method, headers, body: body && JSON.stringify(body) });
    text = await res.text();
  } catch (e) {
    throw new Error(`${method} ${path} failed without an answer (${e.cause?.message ?? e.message}); ${await service.explain()}`);
  }
  assert.ok(res.ok, `${method} ${path} ${JSON.stringify(body)} answered ${res.status}: ${text}`);
  return JSON.parse(text);
}

// Opens the console at `at` with the admin key in its address, recording every address it
// requests, its API requests, the script errors it raises and what its policy refused.
async function openConsole(context, at = origin) {
  const page = await context.newPage();
  page.sent = [];
  page.requests = [];
  page.errors = [];
  page.refused = [];
  page.on("request", (r) => {
    page.sent.push(r.url());
    if (new URL(r.url()).pathname.startsWith("/admin/")) page.requests.push(r);
  });
  page.on("pageerror", (e) => page.errors.push(e));
  page.on("console", (m) => { if (/Content Security Policy/.test(m.text())) page.refused.push(m.text()); });
  const res = await page.goto(`${at}/admin?admin_key=${encodeURIComponent(adminKey)}`);
  assert.equal(res.status(), 200);
  assert.match(res.headers()["content-security-policy"], /connect-src 'self'/);
  return page;
}

const cellsOf = (page, table) => page.$$eval(`#${table} tbody tr`,
  (rows) => rows.map((tr) => [...tr.cells].map((td) => td.textContent)));
const statusOf = (page) => page.$eval("#status", (e) => ({ text: e.textContent, color: getComputedStyle(e).color }));

// What the key table shows for the records of the admin listing.
const keyCells = (items) => items.map((k) => [
  k.id, k.label, (k.permissions_users ?? []).join(", "), k.status, k.created_at, k.last_used_at ?? "", "失効 編集",
]);

async function expectNotice(page, text, color) {
  await eventually(async () => assert.deepEqual(await statusOf(page), { text, color }));
}

async function expectKeyTableMatchesListing(page) {
  const { items } = await api("GET", "/admin/api-keys");
  await eventually(async () => assert.deepEqual(await cellsOf(page, "keysTable"), keyCells(items)));
  return items;
}

const keyRow = (page, id) => page.locator("#keysTable tbody tr", { has: page.locator("td:first-child", { hasText: id }) });

// The last request the page sent with that method to that path.
function lastRequest(page, method, path) {
  const r = page.requests.findLast((q) => q.method() === method && new URL(q.url()).pathname === path);
  assert.ok(r, `no ${method} ${path} was sent`);
  return r;
}

let browser;
// What the browser reaches for the pre-filled origin, and for the other origin of the last part.
let prefilled, elsewhere;
before(async () => {
  prefilled = await standIn();
  elsewhere = await standIn();
  browser = await launchChromium({
    hostRules: { "localhost:8080": `127.0.0.1:${prefilled.port}`, "localhost:8081": `127.0.0.1:${elsewhere.port}` },
  });
  browser.context.setDefaultTimeout(30000);  // a bound on a hang; a loaded machine is slow, not stuck
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
});
after(async () => {
  await browser?.close();
  await prefilled?.close();
  await elsewhere?.close();
});

describe("console with a database", () => {
  let db, page, issued;

  before(async () => {
    db = createDatabase(join(sourceDir, "db", "schema.sql"), 3);
    service = await startService(binary, { ADMIN_API_KEY: adminKey, DATABASE_URL: db.url, EMBEDDING_DIM: "3" });
    prefilled.forwardTo(service.port);
    const writer = await api("POST", "/admin/api-keys", { body: { label: "writer", permissions_users: ["alice"] } });
    for (const [collection, embedding] of [["notes", [1, 0, 0]], ["manuals", [0, 1, 0]], ["notes", [0, 0, 1]]]) {
      await api("POST", "/kb/upsert", {
        apiKey: writer.api_key,
        body: { id: randomUUID(), collection, content: `a passage in ${collection}`, embedding },
      });
    }
    page = await openConsole(browser.context);
  });
  after(async () => {
    await page?.close();
    try {
      await service?.stop();
    } finally {
      service = undefined;
      db?.drop();
    }
  });

  test("opening /admin with the key in the query fills both tables without a notice", async () => {
    await expectKeyTableMatchesListing(page);
    await eventually(async () => assert.deepEqual(await cellsOf(page, "collectionsTable"), [["manuals", "1"], ["notes", "2"]]));
    assert.deepEqual(await statusOf(page), { text: "", color: "rgb(102, 102, 102)" });
    for (const path of ["/admin/api-keys", "/admin/collections"]) {
      const headers = await lastRequest(page, "GET", path).allHeaders();
      assert.equal(headers["x-admin-api-key"], adminKey, path);
      assert.equal(headers["content-type"], "application/json", path);
    }
  });

  test("copying before anything was issued says there is nothing to copy", async () => {
    await page.getByRole("button", { name: "コピー" }).click();
    await expectNotice(page, "コピー対象がありません", FAILURE);
  });

  test("issuing shows the key, sends the trimmed fields and lists the label as text", async (t) => {
    await page.fill("#newLabel", "  <b>bold</b> & <i>co</i>  ");
    await page.fill("#newUsers", "alice\n  bob  \n\n \nalice\n");
    await page.getByRole("button", { name: "発行", exact: true }).click();
    await expectNotice(page, "発行しました", SUCCESS);
    const shown = await page.textContent("#issuedKey");
    assert.match(shown, /^API Key: kvn_[A-Za-z0-9_-]{43}$/);
    assert.equal(lastRequest(page, "POST", "/admin/api-keys").postData(),
                 '{"label":"<b>bold</b> & <i>co</i>","permissions_users":["alice","bob","alice"]}');

    const items = await expectKeyTableMatchesListing(page);
    issued = { key: shown.slice("API Key: ".length), record: items.find((k) => k.label === "<b>bold</b> & <i>co</i>") };
    assert.ok(issued.record, JSON.stringify(items));
    assert.deepEqual(issued.record.permissions_users, ["alice", "bob", "alice"]);
    assert.equal(await page.locator("#keysTable b, #keysTable i").count(), 0);
    assert.equal(await page.inputValue("#newLabel"), "  <b>bold</b> & <i>co</i>  ");  // the form stays filled
    // What the page shows is the real key.
    await api("GET", "/collections", { apiKey: issued.key });

    const shot = join(artifactDir(), "admin-console.png");
    await page.screenshot({ path: shot, fullPage: true });
    t.diagnostic(`screenshot: ${shot}`);
  });

  test("copying puts the issued key on the clipboard", async () => {
    await page.getByRole("button", { name: "コピー" }).click();
    await expectNotice(page, "APIキーをコピーしました", SUCCESS);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), issued.key);
  });

  test("editing fills the form and scrolls to it; updating changes the row", async () => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await keyRow(page, issued.record.id).getByRole("button", { name: "編集" }).click();
    assert.equal(await page.inputValue("#editId"), issued.record.id);
    assert.equal(await page.inputValue("#editLabel"), "<b>bold</b> & <i>co</i>");
    assert.equal(await page.inputValue("#editUsers"), "alice\nbob\nalice");
    // Scrolled until the section's top is at the top of the view, or as far as the page goes.
    await eventually(() => page.evaluate(() => {
      const target = Math.min(document.getElementById("editSection").getBoundingClientRect().top + scrollY,
                              document.documentElement.scrollHeight - innerHeight);
      if (target <= 0 || Math.abs(scrollY - target) > 1) throw new Error(`scrollY ${scrollY}, expected ${target}`);
    }));

    await page.fill("#editLabel", "  renamed  ");
    await page.fill("#editUsers", "carol\n dave \n");
    await page.getByRole("button", { name: "更新" }).click();
    await expectNotice(page, "更新しました", SUCCESS);
    const patch = lastRequest(page, "PATCH", `/admin/api-keys/${issued.record.id}`);
    assert.equal(patch.postData(), '{"label":"renamed","permissions_users":["carol","dave"]}');
    assert.equal((await patch.allHeaders())["x-admin-api-key"], adminKey);
    await eventually(async () => {
      const cells = await keyRow(page, issued.record.id).locator("td").allTextContents();
      assert.deepEqual(cells.slice(1, 4), ["renamed", "carol, dave", "active"]);
    });
    await expectKeyTableMatchesListing(page);
  });

  test("refused actions show their failure notices and leave the table as it was", async () => {
    const before = await cellsOf(page, "keysTable");
    const issue = () => page.getByRole("button", { name: "発行", exact: true }).click();
    const update = () => page.getByRole("button", { name: "更新" }).click();
    // Consecutive cases give different notices, so each one is seen to arrive.
    const cases = [
      { name: "empty label", fields: { "#newLabel": "   ", "#newUsers": "alice" }, press: issue, notice: "発行に失敗しました" },
      { name: "emptied users", fields: { "#editUsers": " \n\n " }, press: update, notice: "更新に失敗しました" },
      { name: "no users", fields: { "#newLabel": "someone", "#newUsers": "\n" }, press: issue, notice: "発行に失敗しました" },
      { name: "no key id", fields: { "#editId": "  " }, press: update, notice: "Key IDが必要です" },
    ];
    for (const c of cases) {
      for (const [field, value] of Object.entries(c.fields)) await page.fill(field, value);
      const sent = page.requests.length;
      await c.press();
      await expectNotice(page, c.notice, FAILURE);
      if (c.name === "no key id") assert.equal(page.requests.length, sent, "nothing is sent without a key id");
    }
    assert.deepEqual(await cellsOf(page, "keysTable"), before);
    await expectKeyTableMatchesListing(page);  // the refused update changed nothing
  });

  test("revoking marks the key revoked", async () => {
    await keyRow(page, issued.record.id).getByRole("button", { name: "失効" }).click();
    await expectNotice(page, "失効しました", SUCCESS);
    assert.equal(lastRequest(page, "POST", `/admin/api-keys/${issued.record.id}/revoke`).postData(), null);
    await eventually(async () => assert.equal(await keyRow(page, issued.record.id).locator("td").nth(3).textContent(), "revoked"));
    await expectKeyTableMatchesListing(page);
  });

  test("a key typed into the key field takes precedence over the address", async () => {
    const before = await cellsOf(page, "keysTable");
    const list = async () => {
      const [res] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/admin/api-keys"),
        page.getByRole("button", { name: "一覧を取得" }).click(),
      ]);
      return res;
    };
    await page.fill("#adminKey", "not-the-admin-key");
    const refused = await list();
    assert.equal(refused.status(), 401);
    assert.equal((await refused.request().allHeaders())["x-admin-api-key"], "not-the-admin-key");
    await expectNotice(page, "一覧取得に失敗しました", FAILURE);
    assert.deepEqual(await cellsOf(page, "keysTable"), before);

    await page.fill("#adminKey", `  ${adminKey}\t`);
    const admitted = await list();
    assert.equal(admitted.status(), 200);
    assert.equal((await admitted.request().allHeaders())["x-admin-api-key"], adminKey);
    await page.fill("#adminKey", "");
  });

  test("a second notice within 3 s replaces the first and the line clears 3 s after it", async () => {
    await page.evaluate(() => {
      const line = document.getElementById("status");
      window.statusLog = [];
      new MutationObserver(() => window.statusLog.push(
        { at: performance.now(), text: line.textContent, color: getComputedStyle(line).color },
      )).observe(line, { childList: true, characterData: true, subtree: true });
    });
    await page.fill("#editId", "");
    await page.getByRole("button", { name: "更新" }).click();
    await expectNotice(page, "Key IDが必要です", FAILURE);
    await page.waitForTimeout(1500);  // the second notice must come inside the first one's 3 s
    await page.getByRole("button", { name: "コピー" }).click();
    await expectNotice(page, "APIキーをコピーしました", SUCCESS);

    const log = await eventually(async () => {
      const entries = await page.evaluate(() => window.statusLog);
      const first = entries.findIndex((e) => e.text === "Key IDが必要です");
      const seen = entries.slice(first);
      assert.equal(seen.at(-1)?.text, "", "the line has not cleared yet");
      return seen;
    }, { timeout: 15000 });
    assert.deepEqual(log.map((e) => [e.text, e.color]), [
      ["Key IDが必要です", FAILURE], ["APIキーをコピーしました", SUCCESS], ["", SUCCESS],
    ]);
    const [, second, cleared] = log.map((e) => e.at);
    assert.ok(second - log[0].at >= 1400, `the second notice came ${second - log[0].at} ms after the first`);
    // Its own 3 s exactly from below (the first notice's timer would clear it 1.5 s early); a page
    // on a loaded machine runs a due timer late, so the bound above is loose.
    const shownFor = cleared - second;
    assert.ok(shownFor >= 2990 && shownFor < 5000, `the second notice was shown for ${shownFor} ms`);
  });

  test("the page's script raised no errors and its policy refused nothing", () => {
    assert.deepEqual(page.errors.map(String), []);
    assert.deepEqual(page.refused, []);
  });
});

describe("console without a database", () => {
  let page;

  before(async () => {
    service = await startService(binary, { ADMIN_API_KEY: adminKey, EMBEDDING_DIM: "3" });
    prefilled.forwardTo(service.port);
    await api("POST", "/admin/api-keys", { body: { label: "in memory", permissions_users: ["alice"] } });
    page = await openConsole(browser.context);
  });
  after(async () => {
    await page?.close();
    try {
      await service?.stop();
    } finally {
      service = undefined;
    }
  });

  test("the collections fail with a notice while the key table fills", async () => {
    await expectNotice(page, "コレクション取得に失敗しました", FAILURE);
    const items = await expectKeyTableMatchesListing(page);
    assert.deepEqual(items.map((k) => k.label), ["in memory"]);
    assert.deepEqual(await cellsOf(page, "collectionsTable"), []);
    assert.deepEqual(page.errors.map(String), []);
    assert.deepEqual(page.refused, []);
  });
});

describe("console served from an origin other than the pre-filled base URL", () => {
  const home = "http://localhost:8081";
  let reached;  // every connection that reached the pre-filled origin
  let page;

  before(async () => {
    service = await startService(binary, { ADMIN_API_KEY: adminKey, EMBEDDING_DIM: "3" });
    elsewhere.forwardTo(service.port);
    prefilled.forwardTo(undefined);  // from now on it only records
    reached = prefilled.reached;
    reached.length = 0;
    page = await openConsole(browser.context, home);
  });
  after(async () => {
    await page?.close();
    try {
      await service?.stop();
    } finally {
      service = undefined;
    }
  });

  test("on load the page calls its own origin with the key and nothing reaches the pre-filled one", async () => {
    assert.equal(await page.inputValue("#baseUrl"), home);
    const listing = await eventually(() => lastRequest(page, "GET", "/admin/api-keys"));
    assert.equal((await listing.allHeaders())["x-admin-api-key"], adminKey);
    assert.equal((await listing.response())?.status(), 200);
    await eventually(() => lastRequest(page, "GET", "/admin/collections"));
    assert.deepEqual(page.sent.filter((url) => new URL(url).origin !== home), []);
    assert.deepEqual(reached, []);
  });

  test("a typed base URL is used as typed: its own origin is called, another is refused by the policy", async () => {
    const list = () => page.getByRole("button", { name: "一覧を取得" }).click();
    await page.fill("#baseUrl", `  ${home}/ `);
    await list();
    await eventually(() => assert.ok(page.sent.includes(`${home}//admin/api-keys`), page.sent.join(" ")));

    await page.fill("#baseUrl", "http://localhost:8080");
    await list();
    // Chromium reports one refusal in more than one message; each names this call, one the rule.
    await eventually(() => assert.ok(page.refused.some((m) => m.includes("connect-src 'self'")), page.refused.join("\n")));
    for (const message of page.refused) assert.match(message, /http:\/\/localhost:8080\/admin\/api-keys/);
    assert.deepEqual(reached, []);
    assert.deepEqual(page.errors.map(String), []);
  });
});
