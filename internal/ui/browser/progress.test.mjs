// Views say that they are loading and draw what has come; a busy button shows that its action
// runs and cannot start it twice.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, shotBoth, go, Api } from "./harness.mjs";
import { fleet } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

const loading = (p, view) => p.$eval(`#view-${view}`, (v) => v.classList.contains("loading") && v.getAttribute("aria-busy") === "true"
  && getComputedStyle(v.querySelector(".loading-note")).display !== "none");

test("the overview and the nodes view draw what has come while their slow answers are awaited", async () => {
  const api = new Api(fleet());
  const probe = api.hold("GET /api/probe");
  const types = api.hold("GET /api/nodes/types");
  const d = await openDashboard(api);
  const p = d.page;
  try {
    await p.waitForSelector("#app:not(.hidden)");
    await waitText(p, "#ov-nodes", "node-3");
    await waitText(p, "#ov-backup", "backup: done in 14s");
    assert.equal(await p.textContent("#ov-health"), "loading…", "the strip waits for every answer");
    assert.ok(await loading(p, "overview"));
    await shotBoth(p, "overview-loading");
    probe();
    await waitText(p, "#ov-health", "7 issues");

    await p.click(".nav[data-view=nodes]");
    await waitText(p, "#nodes-body", "deploy@100.64.0.3");
    assert.ok(!(await p.textContent("#nodes-body")).includes("€"), "no prices before the catalogue");
    assert.ok(await loading(p, "nodes"));
    types();
    await waitText(p, "#nodes-body", "cpx32 · €14.99/mo");
    await settle(p, api);
    assert.equal(await loading(p, "nodes"), false);
  } finally { await d.done(); }
});

test("another app's page says it is loading, and a rollback's button is busy until it ends", async () => {
  const api = new Api(fleet());
  api.set("POST /api/apps/shop/rollback", { json: { status: "rolled back" } });
  const d = await openDashboard(api);
  const p = d.page;
  try {
    await signedIn(p, api);
    await go(p, api, ".nav[data-view=apps]", '.app-card[data-app="shop"] .name', "text=← all apps");
    const blog = api.hold("GET /api/apps/blog/env");
    await p.click('.app-card[data-app="blog"] .name');
    await waitText(p, "#app-detail", "loading…");
    assert.equal(await p.textContent("#app-detail h2"), "blog");
    assert.ok(!(await p.textContent("#app-detail")).includes("SECRET_KEY"), "nothing of the app shown before");
    blog();
    await settle(p, api);
    await go(p, api, "text=← all apps", '.app-card[data-app="shop"] .name');

    const rollback = api.hold("POST /api/apps/shop/rollback");
    const button = "xpath=//div[h3[text()='deploys']]//div[contains(@class,'row')][2]//button[text()='roll back']";
    await p.click(button);
    await p.click("#modal button:text('roll back')");
    await p.waitForSelector(`${button}[contains(@class,'busy')]`);
    assert.deepEqual(await p.$eval(button, (b) => [b.getAttribute("aria-busy"), b.getAttribute("aria-disabled")]), ["true", "true"]);
    await shotBoth(p, "rollback-busy");
    await p.click(button, { force: true });
    assert.ok(await p.isHidden("#modal"), "a busy button starts nothing");
    rollback();
    await waitText(p, "#toasts", "rolled back to abc1def101");
    await settle(p, api);
    assert.equal(api.calls.filter((c) => c.method === "POST").length, 1);
    assert.equal(await p.$eval(button, (b) => b.classList.contains("busy")), false);
  } finally { await d.done(); }
});
