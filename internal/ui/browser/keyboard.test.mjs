// The dashboard from the keyboard alone: apps open from their cards, focus is always visible,
// the dialog keeps the focus, and a dangerous dialog starts on "cancel".
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, tabTo, focused, shotBoth, Api } from "./harness.mjs";
import { fleet } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

const inDialog = () => document.getElementById("modal").contains(document.activeElement);

test("keyboard only: open an app, set a variable, cancel and confirm its delete", async () => {
  const api = new Api(fleet());
  api.set("POST /api/apps/shop/env", { json: { status: "set — redeploy to apply" } });
  api.set("DELETE /api/apps/shop?keepData=true", { json: { status: "deleted" } });
  const d = await openDashboard(api);
  const p = d.page;
  const mutations = () => api.calls.filter((c) => c.method !== "GET").map((c) => `${c.method} ${c.path}`);
  try {
    await signedIn(p, api);
    await tabTo(p, () => document.activeElement.dataset.view === "apps");
    await p.keyboard.press("Enter");
    await settle(p, api);

    // The app's card opens from its name, a button.
    await tabTo(p, () => document.activeElement.closest(".app-card[data-app=shop]") && document.activeElement.tagName === "BUTTON");
    assert.equal(await focused(p), "button:shop");
    await p.keyboard.press("Enter");
    await settle(p, api);
    assert.ok(await p.isVisible("#app-detail"));
    assert.equal(await p.textContent("#app-detail h2"), "shop");

    // A variable through the env vars card; after the page is drawn again the focus is still in
    // the same form, not back at the top of the page.
    await tabTo(p, () => document.activeElement.placeholder === "KEY" && document.activeElement.closest(".card").querySelector("h3").textContent === "env vars");
    await p.keyboard.type("API_KEY");
    await p.keyboard.press("Tab");
    await p.keyboard.type("s3cret");
    await p.keyboard.press("Enter");
    await waitText(p, "#toasts", "API_KEY set");
    await settle(p, api);
    assert.deepEqual(api.calls.find((c) => c.method === "POST").body, { vars: { API_KEY: "s3cret" } });
    assert.equal(await p.evaluate(() => document.activeElement.closest(".card") && document.activeElement.closest(".card").querySelector("h3").textContent), "env vars");
    await shotBoth(p, "keyboard-env-set");

    // Delete: the dialog starts on "cancel", Tab and Shift+Tab stay inside it, Enter cancels
    // and the focus goes back to the button that opened it.
    await tabTo(p, () => document.activeElement.textContent === "delete…", { back: true });
    await p.keyboard.press("Enter");
    await waitText(p, "#modal", "delete shop?");
    assert.equal(await focused(p), "button:cancel");
    assert.equal(await p.evaluate(() => document.getElementById("app").inert), true, "the page behind is out of reach");
    await shotBoth(p, "keyboard-delete-dialog");
    const seen = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await p.keyboard.press(key);
      assert.ok(await p.evaluate(inDialog), `${key} left the dialog`);
      seen.push(await focused(p));
    }
    assert.deepEqual(seen, ["button:delete app", "button:cancel", "button:delete app", "button:cancel", "button:delete app", "button:cancel"]);
    await p.keyboard.press("Enter");
    await settle(p, api);
    assert.ok(await p.isHidden("#modal"));
    assert.deepEqual(mutations(), ["POST /api/apps/shop/env"], "cancel deletes nothing");
    assert.equal(await focused(p), "button:delete…");
    assert.equal(await p.evaluate(() => document.getElementById("app").inert), false);

    await p.keyboard.press("Enter");
    await waitText(p, "#modal", "delete shop?");
    await p.keyboard.press("Tab");
    assert.equal(await focused(p), "button:delete app");
    await p.keyboard.press("Enter");
    await waitText(p, "#toasts", "app shop deleted");
    await settle(p, api);
    assert.deepEqual(mutations(), ["POST /api/apps/shop/env", "DELETE /api/apps/shop?keepData=true"]);
    assert.ok(await p.isVisible("#apps-list-part"));
  } finally { await d.done(); }
});

test("keyboard focus is visible on checkboxes, buttons and links, and input dialogs start in their field", async () => {
  const d = await openDashboard(fleet());
  const p = d.page;
  const ring = () => p.evaluate(() => {
    const e = document.activeElement;
    const s = getComputedStyle(e);
    return { visible: e.matches(":focus-visible"), style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
  });
  try {
    await signedIn(p, d.api);
    await p.click(".nav[data-view=apps]");
    await settle(p, d.api);
    for (const [what, pred] of [
      ["checkbox", () => document.activeElement.type === "checkbox"],
      ["app name", () => document.activeElement.classList.contains("name")],
    ]) {
      await tabTo(p, pred);
      const r = await ring();
      assert.ok(r.visible && r.style !== "none" && r.width >= 2, `${what}: ${JSON.stringify(r)}`);
    }
    await p.keyboard.press("Enter");
    await settle(p, d.api);
    await tabTo(p, () => document.activeElement.tagName === "A" && document.activeElement.target === "_blank");
    const r = await ring();
    assert.ok(r.visible && r.style !== "none", `link: ${JSON.stringify(r)}`);
    // An input dialog starts in its field; Escape answers nothing.
    await tabTo(p, () => document.activeElement.textContent === "rollback…");
    await p.keyboard.press("Enter");
    await waitText(p, "#modal", "roll back shop");
    assert.equal(await focused(p), "input:sha (prefix)");
    await p.keyboard.press("Escape");
    assert.ok(await p.isHidden("#modal"));
    assert.equal(await focused(p), "button:rollback…");
  } finally { await d.done(); }
});
