// The apps list, stacking, the new-app form and the app detail with its cards, dialogs and
// the log refresh.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, Api, KINDS } from "./harness.mjs";
import { fleet, NOW } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);

async function appsView(routes) {
  const d = await openDashboard(routes);
  await signedIn(d.page, d.api);
  await d.page.click(".nav[data-view=apps]");
  await settle(d.page, d.api);
  return d;
}

async function detail(routes, app = "shop") {
  const d = await appsView(routes);
  d.api.clear();
  await d.page.click(`.app-card[data-app="${app}"] .name`);
  await settle(d.page, d.api);
  return d;
}

test("the list groups stacks, marks system apps and fills the probe tags", async () => {
  const d = await appsView(fleet());
  try {
    const heads = await d.page.$$eval(".stack-head", (hs) => hs.map((x) => x.textContent + "|" + x.querySelector(".dot").className));
    assert.deepEqual(heads, ["store1/2 running|dot amber"]);
    const cards = await d.page.$$eval(".app-card", (cs) => cs.map((c) => [c.dataset.app, c.classList.contains("indent")]));
    assert.deepEqual(cards, [["shop", true], ["shop-worker", true], ["blog", false], ["stavelin-dl", false]]);
    const text = (app) => d.page.$eval(`.app-card[data-app="${app}"]`, (c) => c.textContent);
    const shop = await text("shop");
    for (const s of ["https://shop.apps.example.net · node-2", "last deploy ", "shop.example.com", "postgres", "running", "200 · 41ms"]) assert.ok(shop.includes(s), s);
    const sys = await text("stavelin-dl");
    assert.ok(sys.includes("stavelin-dl stavelin") && sys.includes("internal stavelin service (not a workload)"), sys);
    const probe = await d.page.$eval('.app-card[data-app="blog"] .right .tag:last-child', (t) => [t.textContent, t.className, t.title]);
    assert.deepEqual(probe, ["blog.example.org · http 502", "tag long red", "blog.example.org: http 502"], "the failed host and why");
    assert.ok(await d.page.isHidden('.app-card[data-app="shop-worker"] .right .tag:last-child'), "no probe, no tag");
    assert.equal(await d.page.$eval('.app-card[data-app="shop-worker"] .right .tag:nth-last-child(2)', (t) => t.className), "tag amber");
  } finally { await d.done(); }
});

test("an empty list shows how to push a first app", async () => {
  const routes = fleet();
  routes["GET /api/apps"] = { json: [] };
  const d = await appsView(routes);
  try {
    assert.ok(await d.page.isVisible("#apps-empty"));
    assert.equal(await d.page.textContent("#apps-empty-cmd"), "git remote add stavelin ssh://git@127.0.0.1:2222/<name>.git");
  } finally { await d.done(); }
});

test("stacking sends one request after another and stops at the first failure", async () => {
  const api = new Api(fleet());
  let inFlight = 0, overlap = false;
  const slow = (reply) => async () => {
    if (++inFlight > 1) overlap = true;
    await new Promise((r) => setTimeout(r, 60));
    inFlight--;
    return reply;
  };
  api.set("POST /api/apps/shop/config", slow({ json: { status: "set" } }));
  api.set("POST /api/apps/blog/config", slow({ status: 400, json: { error: "stack name \"Bad\" is not valid" } }));
  api.set("POST /api/apps/shop-worker/config", slow({ json: { status: "set" } }));
  const d = await appsView(api);
  try {
    for (const a of ["shop", "blog", "shop-worker"]) await d.page.click(`.app-card[data-app="${a}"] input[type=checkbox]`);
    assert.equal(await d.page.textContent("#stack-count"), "3 selected");
    assert.ok(await d.page.isHidden("#app-detail"), "a checkbox click does not open the app");
    await d.page.click("#stack-them");
    await waitText(d.page, "#toasts", "enter a stack name");
    api.clear();
    await d.page.fill("#stack-name", " shop ");
    await d.page.click("#stack-them");
    await waitText(d.page, "#toasts", "is not valid");
    await settle(d.page, api);
    assert.deepEqual(api.calls.map((c) => [c.path, c.body]), [["/api/apps/shop/config", { key: "stack", value: "shop" }], ["/api/apps/blog/config", { key: "stack", value: "shop" }]]);
    assert.equal(overlap, false);

    // Unstacking reports what the API answered, as stacking does: the first refusal is shown
    // and ends the run, and the list is drawn again for the apps before it.
    api.clear();
    await d.page.click("#stack-unstack");
    await waitText(d.page, "#toasts", "is not valid");
    await settle(d.page, api);
    assert.deepEqual(api.paths().slice(0, 3), ["POST /api/apps/shop/config", "POST /api/apps/blog/config", "GET /api/apps"]);
    assert.ok(api.calls.slice(0, 2).every((c) => c.body.value === ""));
    assert.ok(!(await d.page.textContent("#toasts")).includes("unstacked"));
    assert.equal(overlap, false);
    assert.ok(await d.page.isHidden("#stack-bar"), "the redraw loses the selection");
    // With every answer a success it says so.
    api.set("POST /api/apps/blog/config", slow({ json: { status: "set" } }));
    for (const a of ["shop", "blog", "shop-worker"]) await d.page.click(`.app-card[data-app="${a}"] input[type=checkbox]`);
    api.clear();
    await d.page.click("#stack-unstack");
    await waitText(d.page, "#toasts", "unstacked 3 app(s)");
    await settle(d.page, api);
    assert.deepEqual(api.paths().slice(0, 4), ["POST /api/apps/shop/config", "POST /api/apps/blog/config", "POST /api/apps/shop-worker/config", "GET /api/apps"]);
    assert.equal(overlap, false);
  } finally { await d.done(); }
});

test("the new-app form sends the stack only when one is typed", async () => {
  const api = new Api(fleet());
  api.set("POST /api/apps", (c) => (c.body.name === "taken" ? { status: 400, json: { error: 'app "taken" already exists' } } : { status: 201, json: { name: c.body.name } }));
  const d = await appsView(api);
  try {
    for (const [name, stack, body, message] of [
      ["api", "", { name: "api" }, "app api created"],
      ["web", "store", { name: "web", stack: "store" }, "app web created"],
      ["taken", "", { name: "taken" }, 'app "taken" already exists'],
    ]) {
      api.clear();
      await d.page.fill("#new-app-name", name);
      await d.page.fill("#new-app-stack", stack);
      await d.page.click("#new-app-btn");
      await waitText(d.page, "#toasts", message);
      await settle(d.page, api);
      assert.deepEqual(api.calls[0].body, body);
    }
    assert.equal(await d.page.inputValue("#new-app-name"), "taken", "a failure keeps the field");
    api.clear();
    await d.page.fill("#new-app-name", "Bad Name");
    await d.page.click("#new-app-btn");
    await settle(d.page, api);
    assert.deepEqual(api.calls, [], "the pattern refuses it in the browser");
  } finally { await d.done(); }
});

test("the detail page draws every card from its answers", async () => {
  const d = await detail(fleet());
  const p = d.page;
  try {
    assert.deepEqual(d.api.paths().slice(0, 5), ["GET /api/apps/shop/env", "GET /api/apps/shop/config", "GET /api/apps/shop/domains", "GET /api/config", "GET /api/nodes"]);
    assert.ok(await p.isHidden("#apps-list-part"));
    const link = await p.$eval("#app-detail .detail-head a[target]", (a) => [a.textContent, a.href, a.rel]);
    assert.deepEqual(link, ["shop.apps.example.net · node-2 · store", "https://shop.apps.example.net/", "noopener noreferrer"]);
    // services: a postgres tag, SECRET_KEY with ×, S3_BUCKET hidden as a service key; no "+ postgres"
    const tags = await p.$$eval("#app-detail .card:first-child .tags .tag", (ts) => ts.map((t) => t.textContent));
    assert.deepEqual(tags, ["postgres", "SECRET_KEY×"]);
    const buttons = await p.$$eval("#app-detail .card:first-child div.inline-form button", (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(buttons, [...KINDS.filter((k) => k.name !== "postgres").map((k) => `+ ${k.name}`), "remove postgres"]);
    const card = (title) => p.$eval(`xpath=//div[contains(@class,"card")][h3[text()="${title}"]]`, (c) => c.textContent);
    // node-2's samples of app-shop: cpu 0..7.5, memory 20.5..25.5
    const res = await card("resources");
    assert.ok(res.includes("now: cpu 7.50% · memory 25.50% — last 12 hours"), res);
    assert.ok(res.includes("images: 3 kept · 1.5 GB total on this app's node"), res);
    const deploys = await card("deploys");
    assert.ok(deploys.includes("avg build+deploy 40s over the last 6 deploys"), deploys);
    assert.equal(await p.locator("xpath=//div[h3[text()='deploys']]//div[contains(@class,'row')]").count(), 5);
    assert.ok(deploys.includes("1m15s") && deploys.includes("42s") && deploys.includes("show all 7 deploys"));
    await p.click("text=show all 7 deploys");
    assert.equal(await p.locator("xpath=//div[h3[text()='deploys']]//div[contains(@class,'row')]").count(), 7);
    assert.equal(await p.locator("xpath=//div[h3[text()='deploys']]//button[text()='roll back']").count(), 6, "none on the live row");
    const up = await card("uptime (30d)");
    assert.ok(up.includes("100%") && up.includes("41ms avg"), up);
    assert.deepEqual(await p.$$eval("xpath=//div[h3[text()='config']]//select/option", (os) => os.map((o) => o.value)), ["local", "node-2"], "reserved node-3 is not offered");
    assert.equal(await p.$eval("xpath=//div[h3[text()='config']]//select", (s) => s.value), "node-2");
    assert.deepEqual(await p.$$eval("xpath=//div[h3[text()='config']]//form[contains(@class,'setting')]/input", (is) => is.map((i) => i.value + "|" + i.placeholder)),
      ["8080|auto-detect from image (default)", "|/ (default)", "768|512 (default)", "|256 (default)"]);
    await p.click("#app-detail .tabs button:text('domains')");
    const cert = await card("certificate");
    assert.ok(cert.includes("custom certificate") && cert.includes("shop.example.com, files.example.com") && cert.includes("(2d)"), cert);
    assert.ok(cert.includes("expires 2026-03-12"), cert);
    const mapped = await card("mapped domains");
    assert.ok(mapped.includes("shop.example.comappCF proxied") && mapped.includes("files.example.comdownloaddirect"), mapped);
  } finally { await d.done(); }
});

test("the detail's actions send their requests and reopen the app", async () => {
  const api = new Api(fleet());
  api.set("DELETE /api/apps/shop/env/SECRET_KEY", { json: { status: "unset — redeploy to apply" } });
  api.set("POST /api/apps/shop/env", { json: { status: "set — redeploy to apply" } });
  api.set("POST /api/apps/shop/services/redis", { status: 201, json: { provisioned: "redis" } });
  api.set("POST /api/apps/shop/domains", { status: 201, json: { host: "x" } });
  api.set("POST /api/apps/shop/domains/shop.example.com/proxy", { json: { status: "ok" } });
  api.set("POST /api/apps/shop/run", { json: { ok: false, output: "", error: "exit status 2" } });
  api.set("POST /api/apps/shop/rollback", { status: 400, json: { error: 'no image for shop matching "zzz"' } });
  api.set("DELETE /api/apps/shop?keepData=true", { json: { status: "deleted" } });
  const d = await detail(api);
  const p = d.page;
  const step = async (what, act, toastText) => {
    api.clear();
    await act();
    if (toastText) await waitText(p, "#toasts", toastText);
    await settle(p, api);
    // The build log's own 5 s refresh runs beside every step.
    return api.calls.filter((c) => !c.path.endsWith("/logs"));
  };
  try {
    // unset: cancel does nothing, confirm sends the DELETE and reopens
    await p.click("button[title='unset SECRET_KEY']");
    await waitText(p, "#modal", "Remove the env var SECRET_KEY from shop. Takes effect on next deploy.");
    await p.keyboard.press("Escape");
    await settle(p, api);
    assert.ok(await p.isHidden("#modal"));
    let calls = await step("unset", async () => { await p.click("button[title='unset SECRET_KEY']"); await p.click("#modal .danger"); }, "SECRET_KEY unset");
    assert.deepEqual(calls.slice(0, 2).map((c) => `${c.method} ${c.path}`), ["DELETE /api/apps/shop/env/SECRET_KEY", "GET /api/apps/shop/env"]);

    calls = await step("env", async () => {
      await p.fill("#app-detail input[placeholder=KEY] >> nth=0", "API_KEY");
      await p.fill("#app-detail input[placeholder='value (stored encrypted)']", " s3cret ");
      await p.click("text=add env var");
    }, "API_KEY set — redeploy to apply");
    assert.deepEqual(calls[0].body, { vars: { API_KEY: " s3cret " } });

    calls = await step("service", () => p.click("text=+ redis"), "redis attached");
    assert.equal(calls[0].path, "/api/apps/shop/services/redis");

    await p.click("#app-detail .tabs button:text('domains')");
    await p.selectOption("#app-detail select:has(option[value=download])", "download");
    assert.equal(await p.isChecked("#app-detail .inline-form input[type=checkbox]"), false);
    await p.selectOption("#app-detail select:has(option[value=download])", "app");
    assert.equal(await p.isChecked("#app-detail .inline-form input[type=checkbox]"), true);
    await p.selectOption("#app-detail select:has(option[value=download])", "download");
    calls = await step("domain", async () => { await p.fill("#app-detail input[placeholder='shop.example.com']", " dl.example.com "); await p.click("xpath=//div[h3[text()='add domain']]//button[text()='add']"); }, "dl.example.com mapped");
    assert.deepEqual(calls[0].body, { host: "dl.example.com", kind: "download", proxy: false });
    assert.equal(S_tab(await p.$$eval("#app-detail .tabs button.active", (bs) => bs.map((b) => b.textContent))), "domains", "the tab stays after reopening");

    calls = await step("proxy", () => p.click("button[title^='routed through']"), "shop.example.com: dns-only");
    assert.deepEqual(calls[0].body, { proxied: false });

    calls = await step("run", async () => {
      await p.click("text=run…");
      await p.fill("#modal input", "  false  ");
      await p.keyboard.press("Enter");
    }, "running…");
    await waitText(p, "#modal", "command failed");
    assert.deepEqual(calls[0].body, { cmd: "false" });
    assert.equal(await p.textContent("#modal pre"), "exit status 2");
    await p.click("#modal button:text('close')");

    calls = await step("rollback, empty", async () => { await p.click("text=rollback…"); await p.click("#modal .primary"); });
    assert.deepEqual(calls, [], "an empty answer does nothing");
    calls = await step("rollback", async () => { await p.click("text=rollback…"); await p.fill("#modal input", "zzz"); await p.click("#modal .primary"); }, 'no image for shop matching "zzz"');
    assert.deepEqual(calls.map((c) => c.path).filter((x) => !x.endsWith("/logs")), ["/api/apps/shop/rollback"], "a failure does not reopen");

    calls = await step("delete", async () => { await p.click("text=delete…"); await p.click("#modal .danger"); }, "app shop deleted");
    assert.equal(calls[0].path, "/api/apps/shop?keepData=true");
    assert.ok(await p.isVisible("#apps-list-part"));
    assert.ok(await p.isHidden("#app-detail"));
  } finally { await d.done(); }
});
function S_tab(active) { return active[0]; }

test("the log refreshes every 5 s while the detail is shown and never after leaving", async () => {
  const api = new Api(fleet());
  let n = 0;
  api.set("GET /api/apps/shop/logs", () => ({ text: `line ${++n}\n` }));
  const d = await detail(api);
  const p = d.page;
  const logs = () => api.calls.filter((c) => c.path.endsWith("/logs") || c.path.endsWith("/runtime-logs")).map((c) => c.path);
  try {
    assert.deepEqual(logs(), ["/api/apps/shop/logs"]);
    await p.click("#app-detail .tabs button:text('logs')");
    await settle(p, api);
    api.clear();
    await p.clock.runFor(5000);
    await settle(p, api);
    assert.deepEqual(logs(), ["/api/apps/shop/logs"]);
    assert.match(await p.textContent("#app-detail pre.log"), /^line \d+\n$/);
    api.clear();
    await p.click("#app-detail .toggle button:text('runtime')");
    await settle(p, api);
    for (let i = 0; i < 2; i++) {
      await p.clock.runFor(5000);
      await settle(p, api);
    }
    assert.deepEqual(logs(), ["/api/apps/shop/runtime-logs", "/api/apps/shop/runtime-logs", "/api/apps/shop/runtime-logs"], "one log at a time");
    // leaving: to the list, and to another view
    await p.click("text=← all apps");
    await settle(p, api);
    api.clear();
    await p.clock.runFor(20000);
    await settle(p, api);
    assert.deepEqual(api.paths(), [], "nothing after going back to the list");
    await p.click('.app-card[data-app="shop"] .name');
    await settle(p, api);
    await p.click(".nav[data-view=keys]");
    await settle(p, api);
    api.clear();
    await p.clock.runFor(20000);
    await settle(p, api);
    assert.deepEqual(api.paths(), [], "nothing after switching view");
    // coming back reopens the open app
    await p.click(".nav[data-view=apps]");
    await settle(p, api);
    assert.ok(api.paths().includes("GET /api/apps/shop/env"));
    assert.ok(await p.isVisible("#app-detail"));
  } finally { await d.done(); }
});

test("a job's command and log are shown as text in the jobs card and its dialog", async () => {
  const api = new Api(fleet());
  api.set("POST /api/apps/shop/jobs", { status: 201, json: { status: "added" } });
  const d = await detail(api);
  const p = d.page;
  try {
    const cmd = await p.$eval("xpath=//div[h3[text()='scheduled jobs']]//span[contains(@class,'ellipsis')]", (s) => s.textContent);
    assert.equal(cmd, `sh -c 'echo <img src=x onerror="window.__xss=1">'`);
    await p.click("xpath=//div[h3[text()='scheduled jobs']]//button[text()='log']");
    await waitText(p, "#modal", "job cleanup — last run");
    assert.ok((await p.textContent("#modal pre")).includes("<img src=x"));
    await p.click("#modal button:text('close')");
    api.clear();
    await p.fill("#app-detail input[placeholder=name]", " tick ");
    await p.fill("#app-detail input[placeholder='*/15 * * * *']", " @every 30m ");
    await p.fill("#app-detail input[placeholder=command]", " ./tick ");
    await p.click("xpath=//div[h3[text()='scheduled jobs']]//button[text()='add']");
    await waitText(p, "#toasts", "job added");
    await settle(p, api);
    assert.deepEqual(api.paths(), ["POST /api/apps/shop/jobs", "GET /api/apps/shop/jobs"]);
    assert.deepEqual(api.calls[0].body, { name: "tick", schedule: "@every 30m", cmd: "./tick" });
    assert.equal(await p.evaluate(() => window.__xss), undefined);
  } finally { await d.done(); }
});
