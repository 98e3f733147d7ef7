// Every view under the API's content security policy, with markup in the answers: nothing is
// refused, nothing runs, the markup shows as text. Screenshots of every view at desktop width
// and at 700 px are kept in the build folder.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, shot } from "./harness.mjs";
import { fleet, XSS } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 180000 }, fn);

const views = ["overview", "apps", "domains", "nodes", "keys", "backup", "config", "status", "activity"];

for (const width of [1280, 700]) {
  test(`every view at ${width} px runs under the policy and shows markup as text`, async () => {
    const routes = fleet();
    routes["GET /api/apps"] = { json: [...routes["GET /api/apps"].json, { name: XSS, status: "exited", url: `https://${XSS}` }] };
    const d = await openDashboard(routes, { width });
    const p = d.page;
    try {
      await signedIn(p, d.api);
      for (const v of views) {
        await p.click(`.nav[data-view=${v}]`);
        await settle(p, d.api);
        if (v === "domains") { await p.click("#domains-check"); await settle(p, d.api); }
        await shot(p, `${v}-${width}`);
      }
      assert.ok((await p.textContent("#act-body")).includes(`DELETE /api/keys/${XSS}`));
      assert.ok((await p.textContent("#act-body")).includes(`hcloud: ${XSS}`));

      await p.click(".nav[data-view=apps]");
      await settle(p, d.api);
      assert.ok((await p.textContent("#apps-list")).includes(XSS));
      await p.click('.app-card[data-app="shop"] .name');
      await settle(p, d.api);
      await shot(p, `app-detail-${width}`);
      await p.click("xpath=//div[h3[text()='scheduled jobs']]//button[text()='log']");
      await waitText(p, "#modal", "job cleanup — last run");
      await shot(p, `job-log-dialog-${width}`);
      await p.click("#modal button:text('close')");
      for (const tab of ["domains", "logs"]) {
        await p.click(`#app-detail .tabs button:text('${tab}')`);
        await settle(p, d.api);
        await shot(p, `app-detail-${tab}-${width}`);
      }
      assert.ok((await p.textContent("#app-detail pre.log")).includes(`RUN echo ${XSS}`));
      await p.click(".nav[data-view=nodes]");
      await settle(p, d.api);
      await p.click("#nodes-body tbody tr:nth-child(1) button:text('scale…')");
      await shot(p, `scale-dialog-${width}`);
      await p.keyboard.press("Escape");
      await p.click("#logout");
      await p.waitForSelector("#login:not(.hidden)");
      await shot(p, `sign-in-${width}`);

      assert.deepEqual(await d.seen.violations(), []);
      assert.deepEqual(d.seen.errors, []);
      assert.equal(await p.evaluate(() => window.__xss), undefined);
    } finally { await d.done(); }
  });
}

test("no element of the page carries an inline style or handler attribute", async () => {
  const d = await openDashboard(fleet());
  const p = d.page;
  try {
    await signedIn(p, d.api);
    const inline = [];
    for (const v of views) {
      await p.click(`.nav[data-view=${v}]`);
      await settle(p, d.api);
      if (v === "apps") { await p.click('.app-card[data-app="shop"] .name'); await settle(p, d.api); }
      inline.push(...await p.evaluate(() => [...document.querySelectorAll("*")].flatMap((el) =>
        [...el.attributes].filter((a) => a.name === "style" || a.name.startsWith("on")).map((a) => `${el.tagName} ${a.name}`))));
    }
    assert.deepEqual(inline, []);
    assert.deepEqual(await d.seen.violations(), []);
  } finally { await d.done(); }
});
