// A failed load is shown as a failure and never as empty data: the view keeps what it showed,
// its alert line says why, and the next load (retry, refresh, another visit) tries again.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, shotBoth, go, Api } from "./harness.mjs";
import { fleet } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

const UNREACHABLE = "cannot reach the stavelin api";
const visible = (p, sel) => p.isVisible(sel);
const text = (p, sel) => p.textContent(sel);

// Per view: a box, a text of the fleet it shows, and the empty texts a failed load must not show.
const views = [
  ["overview", "#ov-nodes", "node-3", ["single node", "no backup run yet", "all systems operational"]],
  ["apps", "#apps-list", "shop-worker", ["no apps yet"]],
  ["domains", "#domains-body", "worker.example.com", ["no hosts yet"]],
  ["nodes", "#nodes-body", "deploy@100.64.0.3", ["no nodes registered"]],
  ["keys", "#keys-body", "laptop", ["no keys authorized"]],
  ["config", "#cfg-secrets", "Cloudflare DNS token", []],
  ["status", "#st-uptime", "99.12%", ["collecting"]],
  ["activity", "#act-body", "deploy shop abc1234", ["nothing recorded yet"]],
  ["backup", "#bk-coverage", "stale · 30h old", ["no apps use postgres yet", "no database dumps yet", "no snapshots yet"]],
];

test("a daemon that goes away: every view keeps what it showed, says why, and loads again on retry", async () => {
  const api = new Api(fleet());
  const d = await openDashboard(api);
  const p = d.page;
  try {
    await signedIn(p, api);
    for (const [view, box, kept, empties] of views) {
      await p.click(`.nav[data-view=${view}]`);
      await settle(p, api);
      assert.ok((await text(p, box)).includes(kept), `${view} loaded`);
      api.down = true;
      await p.click(`.nav[data-view=${view}]`);
      await waitText(p, `#err-${view}`, UNREACHABLE);
      await settle(p, api);
      assert.ok(await visible(p, `#err-${view}`), view);
      assert.ok((await text(p, box)).includes(kept), `${view} keeps what it showed`);
      assert.ok(await p.$eval(box, (b) => b.classList.contains("stale")), `${view} is marked as not fresh`);
      const shown = await p.$eval(`#view-${view}`, (v) => v.innerText);
      for (const e of empties) assert.ok(!shown.includes(e), `${view} shows "${e}"`);
      if (["overview", "apps", "backup"].includes(view)) await shotBoth(p, `${view}-unreachable`);
      api.down = false;
      await p.click(`#err-${view} button:text('retry')`);
      await settle(p, api);
      assert.ok(await p.isHidden(`#err-${view}`), `${view} loaded again`);
      assert.equal(await p.$eval(box, (b) => b.classList.contains("stale")), false, view);
    }
    // The backup view's logs say what happened to each of them.
    api.down = true;
    await p.click(".nav[data-view=backup]");
    await waitText(p, "#bk-lastrun", UNREACHABLE);
    await settle(p, api);
    assert.equal(await text(p, "#bk-snapshots"), UNREACHABLE);
    assert.equal(await text(p, "#bk-drill"), UNREACHABLE);
    api.down = false;

    // The 30 s refresh of the overview is the next try.
    await p.click(".nav[data-view=overview]");
    await settle(p, api);
    api.down = true;
    await p.clock.runFor(30000);
    await waitText(p, "#err-overview", UNREACHABLE);
    await settle(p, api);
    assert.ok((await text(p, "#ov-health")).startsWith("7 issues"), "the strip keeps its issues");
    api.down = false;
    await p.clock.runFor(30000);
    await settle(p, api);
    assert.ok(await p.isHidden("#err-overview"));
    assert.deepEqual(d.seen.errors, []);
  } finally { await d.done(); }
});

test("an empty text only follows an empty answer; a failed first load says not loaded and the API's error", async () => {
  const api = new Api(fleet());
  const fail = { status: 500, json: { error: "state file is not valid JSON" } };
  const cases = [
    { view: "domains", route: "GET /api/domains", what: "domain list", box: "#domains-body", empty: "no hosts yet — deploy an app or add a custom domain" },
    { view: "keys", route: "GET /api/keys", what: "key list", box: "#keys-body", empty: "no keys authorized" },
    { view: "activity", route: "GET /api/audit", what: "activity log", box: "#act-body", empty: "nothing recorded yet" },
    { view: "nodes", route: "GET /api/nodes/status", what: "node status", box: "#nodes-body", empty: null },
  ];
  for (const c of cases) api.set(c.route, fail);
  const d = await openDashboard(api);
  const p = d.page;
  try {
    await signedIn(p, api);
    for (const c of cases) {
      if (c.view !== "overview") await p.click(`.nav[data-view=${c.view}]`);
      await settle(p, api);
      // The alert line names what could not be loaded, beside the API's error.
      assert.ok((await text(p, `#err-${c.view} .msg`)).split(" · ").includes(`${c.what}: state file is not valid JSON`), c.route);
      assert.equal(await text(p, c.box), "not loaded", c.route);
      if (!c.empty) continue;
      api.set(c.route, { json: [] });
      await p.click(`#err-${c.view} button`);
      await settle(p, api);
      assert.ok((await text(p, c.box)).includes(c.empty), c.route);
      assert.ok(await p.isHidden(`#err-${c.view}`));
    }
  } finally { await d.done(); }
});

// The backup log, the probes and the coverage are looks the strip can do without: the one that
// fails (the data node out of reach, a postgres look that fails or hangs) is one issue, with the
// exact reason under "details", and every other issue stays; only the card it feeds is not loaded.
test("an answer the health strip can do without is one issue when it fails, and every other issue stays", async () => {
  const api = new Api(fleet());
  const d = await openDashboard(api);
  const p = d.page;
  const issues = () => p.$$eval("#ov-health .issue", (xs) => xs.map((x) => x.textContent));
  const gaps = ["backup gap: shop's dump is 30h old", "backup gap: blog has postgres but NO dump"];
  const SSH = "listing databases: ssh: connect to host 100.64.0.2 port 22: Connection refused";
  const cases = [
    { route: "GET /api/backup/coverage", error: SSH, issue: "backup coverage unknown (connection refused)", gone: gaps },
    { route: "GET /api/backup/coverage", error: "listing databases: no answer within 30s", issue: "backup coverage unknown (no answer in time)", gone: gaps },
    { route: "GET /api/probe", error: "probing apps: apps: reading repos: permission denied", gone: ["app blog unhealthy (blog.example.org: http 502)"],
      issue: "app probes unknown (probing apps: apps: reading repos: permission denied)" },
    { route: "GET /api/backup/log", error: "backups/last-run.log: permission denied", gone: [],
      issue: "backup log unknown (backups/last-run.log: permission denied)", box: "#ov-backup" },
  ];
  try {
    await signedIn(p, api);
    await settle(p, api);
    const all = await issues();
    assert.equal(all.length, 7, all.join(" · "));
    for (const c of cases) {
      const good = api.routes[c.route];
      api.set(c.route, { status: 500, json: { error: c.error } });
      await p.reload();
      await settle(p, api);
      const want = all.filter((x) => !c.gone.includes(x));
      const got = await issues();
      assert.deepEqual(got.filter((x) => x !== c.issue), want, c.error);
      assert.ok(got.includes(c.issue), `${c.error}: ${got.join(" · ")}`);
      assert.ok((await text(p, "#ov-health")).startsWith(`${want.length + 1} issues: `), c.error);
      if (!c.issue.includes(c.error)) {
        assert.ok((await text(p, "#ov-health-why pre")).includes(`${c.issue}: ${c.error}`), c.error);
      }
      if (c.box) assert.equal(await text(p, c.box), "not loaded", c.error);
      assert.ok((await text(p, "#ov-stats")).includes("2/3apps running"), c.error);
      await shotBoth(p, `overview-without-${c.route.split("/").pop()}`);
      api.set(c.route, good);
    }
    assert.deepEqual(d.seen.errors, []);
  } finally { await d.done(); }
});

test("the app detail: failed cards say so, actions against a gone daemon name the cause", async () => {
  const api = new Api(fleet());
  api.set("GET /api/apps/shop/jobs", { status: 500, json: { error: "jobs/shop.json: permission denied" } });
  api.set("GET /api/apps/shop/deploys", { abort: true });
  const d = await openDashboard(api);
  const p = d.page;
  const cardText = (title) => p.$eval(`xpath=//div[contains(@class,"card")][h3[text()="${title}"]]`, (c) => c.textContent);
  try {
    await signedIn(p, api);
    await go(p, api, ".nav[data-view=apps]", '.app-card[data-app="shop"] .name');
    assert.ok((await cardText("scheduled jobs")).includes("not loaded"));
    assert.ok(!(await cardText("scheduled jobs")).includes("no jobs yet"));
    assert.ok((await cardText("deploys")).includes("not loaded"));
    assert.ok(!(await cardText("deploys")).includes("no deploys yet"));
    // Each cause once, in the order the answers came.
    assert.deepEqual((await text(p, "#err-apps .msg")).split(" · ").sort(), [UNREACHABLE, "jobs of shop: jobs/shop.json: permission denied"]);

    // The answers come back: the cards fill in, the alert line goes.
    api.set("GET /api/apps/shop/jobs", { json: [] });
    api.set("GET /api/apps/shop/deploys", { json: [] });
    await p.click("#err-apps button");
    await settle(p, api);
    assert.ok((await cardText("scheduled jobs")).includes("no jobs yet"));
    assert.ok((await cardText("deploys")).includes("no deploys yet — git push to build"));
    assert.ok(await p.isHidden("#err-apps"));

    // The daemon goes: an action fails with the cause, never the browser's "Failed to fetch",
    // and the page keeps the app as it was.
    api.down = true;
    await p.fill("xpath=//div[h3[text()='env vars']]//input[@placeholder='KEY']", "API_KEY");
    await p.fill("xpath=//div[h3[text()='env vars']]//input[@placeholder='value']", "v");
    await p.click("xpath=//div[h3[text()='env vars']]//button[text()='set']");
    await waitText(p, "#toasts", UNREACHABLE);
    await p.click("button[title='unset SECRET_KEY']");
    await p.click("#modal .danger");
    await waitText(p, "#err-apps", UNREACHABLE);
    await settle(p, api);
    assert.ok(!(await text(p, "#toasts")).includes("Failed to fetch"));
    const tags = await p.$$eval("#app-detail .card:first-child .tags .tag", (ts) => ts.map((t) => t.textContent));
    assert.deepEqual(tags, ["postgres", "SECRET_KEY×"], "the services card keeps its tags");
    assert.ok(!(await text(p, "#app-detail")).includes("no services or env vars yet"));
    assert.ok(await p.$eval("#app-detail", (e) => e.classList.contains("stale")));
    await shotBoth(p, "app-detail-unreachable");
    // Back again: the next action retries, and the page is fresh.
    api.down = false;
    await p.click("#err-apps button");
    await settle(p, api);
    assert.ok(await p.isHidden("#err-apps"));
    assert.equal(await p.$eval("#app-detail", (e) => e.classList.contains("stale")), false);
  } finally { await d.done(); }
});

test("signing in names why it failed: a refused token, a daemon out of reach, or the API's error", async () => {
  const api = new Api(fleet());
  const d = await openDashboard(api, { hash: "" });
  const p = d.page;
  const cases = [
    ["refused", () => api.set("GET /api/apps", { status: 401, json: { error: "missing or invalid bearer token" } }), "invalid token"],
    ["out of reach", () => { api.down = true; }, UNREACHABLE],
    ["failing", () => { api.down = false; api.set("GET /api/apps", { status: 500, json: { error: "apps: reading repos: permission denied" } }); },
      "apps: reading repos: permission denied"],
  ];
  try {
    await p.waitForSelector("#login:not(.hidden)");
    for (const [name, arrange, want] of cases) {
      arrange();
      await p.fill("#login-token", "0123");
      await p.click("#login-btn");
      await waitText(p, "#login-error", want);
      assert.equal(await p.evaluate(() => localStorage.getItem("stavelin_token")), null, name);
      assert.ok(await p.isVisible("#login"), name);
    }
  } finally { await d.done(); }
});
