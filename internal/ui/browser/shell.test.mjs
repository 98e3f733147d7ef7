// The shell: sign-in and sign-out, the overview, status, activity and config views, and the
// 30 s refresh.
import { test as nodeTest } from "node:test";
const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, TOKEN, Api } from "./harness.mjs";
import { fleet } from "./fixtures.mjs";

test("the sign-in link's fragment signs in and leaves the bare path in the address", async () => {
  const d = await openDashboard(fleet());
  try {
    await signedIn(d.page, d.api);
    assert.equal(d.page.url(), d.url + "/");
    assert.equal(await d.page.evaluate(() => localStorage.getItem("stavelin_token")), TOKEN);
    assert.ok(d.api.calls.length > 0);
    for (const c of d.api.calls) assert.equal(c.auth, `Bearer ${TOKEN}`, c.path);
    assert.ok(await d.page.isVisible("#view-overview"));
    assert.ok(await d.page.isHidden("#login"));
  } finally { await d.done(); }
});

test("a token in the query string is dropped from the address and not used", async () => {
  const d = await openDashboard(fleet(), { hash: `?token=${TOKEN}` });
  try {
    await d.page.waitForSelector("#login:not(.hidden)");
    assert.equal(d.page.url(), d.url + "/");
    assert.equal(await d.page.evaluate(() => localStorage.getItem("stavelin_token")), null);
    assert.deepEqual(d.api.calls, []);
  } finally { await d.done(); }
});

test("the sign-in form: a wrong token stays on the form, the right one signs in", async () => {
  const api = new Api(fleet());
  api.set("GET /api/apps", (c) => (c.auth === `Bearer ${TOKEN}` ? fleet()["GET /api/apps"] : { status: 401, json: { error: "missing or invalid bearer token" } }));
  const d = await openDashboard(api, { hash: "" });
  try {
    await d.page.waitForSelector("#login:not(.hidden)");
    assert.ok(await d.page.evaluate(() => document.activeElement.id === "login-token"));
    await d.page.fill("#login-token", "  nope  ");
    await d.page.click("#login-btn");
    await waitText(d.page, "#login-error", "invalid token");
    assert.equal(await d.page.evaluate(() => localStorage.getItem("stavelin_token")), null);
    assert.deepEqual(d.api.calls.map((c) => c.auth), ["Bearer nope"]);
    assert.ok(await d.page.isVisible("#login"));

    await d.page.fill("#login-token", ` ${TOKEN} `);
    await d.page.click("#login-btn");
    await signedIn(d.page, d.api);
    assert.equal(await d.page.evaluate(() => localStorage.getItem("stavelin_token")), TOKEN);
  } finally { await d.done(); }
});

test("a token the daemon stops accepting signs out on the next request", async () => {
  const api = new Api(fleet());
  const d = await openDashboard(api);
  try {
    await signedIn(d.page, api);
    api.set("GET /api/keys", { status: 401, json: { error: "missing or invalid bearer token" } });
    await d.page.click(".nav[data-view=keys]");
    await d.page.waitForSelector("#login:not(.hidden)");
    assert.equal(await d.page.evaluate(() => localStorage.getItem("stavelin_token")), null);
    assert.equal(await d.page.textContent("#login-error"), "");
  } finally { await d.done(); }
});

test("an unreachable daemon shows the sign-in screen with the reason", async () => {
  const api = new Api(fleet());
  api.set("GET /api/apps", { abort: true });
  const d = await openDashboard(api);
  try {
    await waitText(d.page, "#login-error", "cannot reach the stavelin api");
    assert.ok(await d.page.isHidden("#app"));
  } finally { await d.done(); }
});

test("the overview lists every issue in order and the fleet cost", async () => {
  const d = await openDashboard(fleet());
  try {
    await signedIn(d.page, d.api);
    // The start's app list is the overview's too: it is asked for once.
    assert.deepEqual(d.api.paths().slice(0, 9), ["GET /api/apps", "GET /api/status", "GET /api/nodes/status",
      "GET /api/backup/log", "GET /api/config", "GET /api/probe", "GET /api/backup/coverage", "GET /api/nodes", "GET /api/nodes/types"]);
    const strip = await d.page.textContent("#ov-health");
    assert.equal(strip, "7 issues: backup gap: shop's dump is 30h old · backup gap: blog has postgres but NO dump · docker api down · redis down"
      + " · app blog unhealthy (blog.example.org: http 502) · node node-2 disk 91% full · node node-3 unhealthy");
    const stats = await d.page.textContent("#ov-stats");
    // shop-worker is deploying, the system app is no workload; control (cpx22 7.99) + node-2 (cpx32 14.99) + node-3 (no type)
    for (const s of ["2/3apps running", "1/2nodes healthy", "apps.example.netapps domain", "€22.98/mofleet cost (est. net)"]) assert.ok(stats.includes(s), s);
    await waitText(d.page, "#ov-backup", "backup: done in 14s · 12 snapshots · next run 03:00");
    assert.ok((await d.page.textContent("#ov-nodes")).includes("deploy@100.64.0.2 · disk 91% · apps: shop"));
  } finally { await d.done(); }
});

test("the last-backup card and the health strip follow the backup log and hour", async () => {
  const cases = [
    { name: "failed wins over done", log: "backup: done\nbackup: FAILED: restic: repository locked\n", hour: 3, tag: "failed", text: "backup: FAILED: restic: repository locked · next run 03:00", issue: true },
    { name: "no log, hour 3", status: 404, hour: 3, text: "no backup run yet · next run 03:00 — or run one from the backup page" },
    { name: "empty log, backups off", log: "", hour: -1, text: "no backup run yet · scheduled backups off — or run one from the backup page" },
    { name: "one snapshot", log: "backup: done in 3s\n1 snapshot\n", hour: 0, tag: "ok", text: "backup: done in 3s · 1 snapshot · next run 00:00" },
  ];
  for (const c of cases) {
    const routes = fleet();
    routes["GET /api/backup/log"] = c.status ? { status: c.status, json: { error: "no backup run yet" } } : { text: c.log };
    routes["GET /api/config"] = { json: { ...routes["GET /api/config"].json, backupHour: c.hour } };
    routes["GET /api/backup/coverage"] = { json: [] };
    routes["GET /api/status"] = { json: { containers: ["stavelin-traefik", "stavelin-registry", "stavelin-socket-proxy"].map((n) => ({ name: n, status: "Up 1 hour" })) } };
    routes["GET /api/probe"] = { json: {} };
    routes["GET /api/nodes/status"] = { json: { nodes: [], controlDisk: { pct: 10, avail: "9G" } } };
    const d = await openDashboard(routes);
    try {
      await signedIn(d.page, d.api);
      const card = await d.page.textContent("#ov-backup");
      assert.equal(card, (c.tag || "") + c.text, c.name);
      assert.equal(await d.page.textContent("#ov-health"), c.issue ? "1 issue: last backup failed" : "all systems operational", c.name);
      assert.equal(await d.page.textContent("#ov-nodes"), "single node — apps deploy to the control node");
    } finally { await d.done(); }
  }
});

test("the status view formats uptime, day bars and the control node's cpu sparkline", async () => {
  const d = await openDashboard(fleet());
  try {
    await signedIn(d.page, d.api);
    d.api.clear();
    await d.page.click(".nav[data-view=status]");
    await settle(d.page, d.api);
    assert.deepEqual(d.api.paths(), ["GET /api/status", "GET /api/metrics", "GET /api/uptime/summary"]);
    const rows = await d.page.$$eval("#st-uptime tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[4], r[5]]), [["blog", "down", "99.12%", "88ms", "2026-02-08"], ["shop", "up", "100%", "41ms", "2026-02-08"]]);
    const bars = await d.page.$$eval("#st-uptime tbody tr:first-child .bar", (bs) => bs.map((b) => [b.className, b.title]));
    assert.equal(bars.length, 30);
    assert.deepEqual(bars[0], ["bar", "2026-02-09: no data"]);
    assert.deepEqual(bars[20], ["bar amber", "2026-03-01: 96.0% (1440 probes)"]);
    assert.deepEqual(bars[25], ["bar red", "2026-03-06: 60.0% (1440 probes)"]);
    assert.deepEqual(bars[29], ["bar green", "2026-03-10: 100.0% (1440 probes)"]);
    // app-blog's cpu of the control node's samples only: 0..5 %, max 5
    const pts = await d.page.$eval("#st-containers tbody tr:nth-child(4) polyline", (p) => p.getAttribute("points"));
    assert.equal(pts, "0.00,23.00 22.00,18.60 44.00,14.20 66.00,9.80 88.00,5.40 110.00,1.00");
    assert.equal(await d.page.$eval("#st-containers tbody tr:nth-child(3) td:nth-child(4)", (c) => c.textContent), "—");
    assert.equal(await d.page.textContent("#st-datanode-title"), "node-2");
  } finally { await d.done(); }
});

test("uptime percentages drop trailing zeros", async () => {
  const routes = fleet();
  routes["GET /api/uptime/summary"] = { json: [100, 99.5, 99.123, 98.999, 0].map((u, i) => ({ app: `a${i}`, uptime: u, avgMs: 1, up: true, since: "", days: [] })) };
  const d = await openDashboard(routes);
  try {
    await signedIn(d.page, d.api);
    await d.page.click(".nav[data-view=status]");
    await settle(d.page, d.api);
    const cells = await d.page.$$eval("#st-uptime tbody tr td:nth-child(3)", (cs) => cs.map((c) => [c.textContent, c.className]));
    assert.deepEqual(cells, [["100%", "num green-text"], ["99.5%", "num "], ["99.12%", "num "], ["99%", "num red-text"], ["0%", "num red-text"]]);
  } finally { await d.done(); }
});

test("the 30 s refresh reloads only the overview and status views, and stops when hidden", async () => {
  const d = await openDashboard(fleet());
  try {
    await signedIn(d.page, d.api);
    const count = (p) => d.api.calls.filter((c) => c.path === p).length;
    const before = count("/api/status");
    await d.page.clock.runFor(30000);
    await settle(d.page, d.api);
    assert.equal(count("/api/status"), before + 1, "overview refreshed");
    await d.page.click(".nav[data-view=keys]");
    await settle(d.page, d.api);
    d.api.clear();
    await d.page.clock.runFor(30000);
    await settle(d.page, d.api);
    assert.deepEqual(d.api.paths(), [], "keys view is not refreshed");
    await d.page.click(".nav[data-view=status]");
    await settle(d.page, d.api);
    await d.page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    d.api.clear();
    await d.page.clock.runFor(60000);
    await settle(d.page, d.api);
    assert.deepEqual(d.api.paths(), [], "a hidden page is not refreshed");
  } finally { await d.done(); }
});

test("the activity filter matches source, action and detail 250 ms after typing", async () => {
  const d = await openDashboard(fleet());
  try {
    await signedIn(d.page, d.api);
    await d.page.click(".nav[data-view=activity]");
    await settle(d.page, d.api);
    const rows = () => d.page.$$eval("#act-body tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const all = await rows();
    assert.deepEqual(all[0], ["2026-03-10 09:15:02", "api", "POST /api/apps", "201"]);
    assert.deepEqual(all.map((r) => r[3]), ["201", "ok", "failed", "400"]);
    assert.deepEqual(await d.page.$$eval("#act-body tbody .tag", (ts) => ts.map((t) => t.className)), ["tag green", "tag green", "tag red", "tag red"]);
    d.api.clear();
    // Six keystrokes well inside 250 ms make one request.
    await d.page.type("#act-filter", "HCLOUD");
    await d.page.clock.runFor(300);
    await settle(d.page, d.api);
    assert.deepEqual(d.api.paths(), ["GET /api/audit"]);
    assert.deepEqual((await rows()).map((r) => r[1]), ["nodes"]);
    await d.page.fill("#act-filter", "zzz");
    await d.page.clock.runFor(300);
    await waitText(d.page, "#act-body", "no entries match the filter");
  } finally { await d.done(); }
});

test("the config view saves the form and lists the secrets", async () => {
  const api = new Api(fleet());
  api.set("POST /api/config", { json: { status: "saved — restart the daemon to apply" } });
  const d = await openDashboard(api);
  try {
    await signedIn(d.page, api);
    await d.page.click(".nav[data-view=config]");
    await settle(d.page, api);
    assert.deepEqual(await d.page.$$eval("#cfg-node option", (os) => os.map((o) => [o.value, o.textContent])),
      [["", "control node (stavelin default)"], ["node-2", "node-2"], ["node-3", "node-3"]]);
    assert.deepEqual(await d.page.$$eval("#cfg-secrets .tag", (ts) => ts.map((t) => t.textContent + "|" + t.className)), [
      "Cloudflare DNS token (records + certificates): set|tag green", "restic backup repository (offsite snapshots): not set|tag",
      "S3 offsite mirror (bucket object copies): not set|tag", "S3 backup key (read-only, feeds the mirror): set|tag green"]);
    await d.page.fill("#cfg-domain", "  apps.example.org ");
    await d.page.fill("#cfg-hour", "-1");
    await d.page.selectOption("#cfg-node", "node-3");
    await d.page.click("#cfg-btn");
    await waitText(d.page, "#toasts", "saved — restart the daemon to apply");
    assert.deepEqual(api.calls.filter((c) => c.method === "POST").map((c) => c.body),
      [{ appsDomain: "apps.example.org", acmeEmail: "ops@example.net", backupHour: -1, defaultNode: "node-3" }]);
    await d.page.clock.runFor(5000);
    assert.equal(await d.page.locator(".toast").count(), 1, "stays 6 s");
    await d.page.clock.runFor(1300);
    assert.equal(await d.page.locator(".toast").count(), 0);
  } finally { await d.done(); }
});
