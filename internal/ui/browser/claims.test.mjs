// No tag claims what is not true: an app that does not run says so wherever it appears, a
// failed probe names its reason, and TLS and Cloudflare tags follow the stored settings.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, shotBoth } from "./harness.mjs";
import { fleet } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

const cardText = (p, title) => p.$eval(`xpath=//div[contains(@class,"card")][h3[text()="${title}"]]`, (c) => c.textContent);

test("an exited app shows its status, its deploy is not live, and the overview names it", async () => {
  const routes = fleet();
  const apps = routes["GET /api/apps"].json.map((a) => (a.name === "shop" ? { ...a, status: "exited" } : a));
  // Any state the API gives is shown as it stands, with a colour for what it means.
  apps.push({ name: "queue", status: "unknown (docker did not answer in 10s)", url: "queue.apps.example.net" });
  routes["GET /api/apps"] = { json: apps };
  routes["GET /api/probe"] = { json: {
    shop: { ok: false, status: 0, ms: 5000, error: "connection refused", failedHosts: ["shop.apps.example.net", "shop.example.com"] },
    blog: { ok: false, status: 0, ms: 3000, error: "timeout after 3s", failedHosts: ["blog.apps.example.net"] },
  } };
  const d = await openDashboard(routes);
  const p = d.page;
  try {
    await signedIn(p, d.api);
    const strip = await p.textContent("#ov-health");
    // Each issue in words; the exact reasons are listed under the strip.
    assert.ok(strip.includes("app shop exited · app queue unknown (no answer in time) · app blog unhealthy (blog.apps.example.net: no answer in time)"), strip);
    const why = await d.page.textContent("#ov-health-why pre");
    assert.ok(why.includes("app queue unknown (no answer in time): docker did not answer in 10s"), why);
    assert.ok(why.includes("app blog unhealthy (blog.apps.example.net: no answer in time): blog.apps.example.net: timeout after 3s"), why);
    assert.ok(!strip.includes("app shop unhealthy"), "one issue per app");

    await p.click(".nav[data-view=apps]");
    await settle(p, d.api);
    const tag = (app, sel) => p.$eval(`.app-card[data-app="${app}"] ${sel}`, (t) => [t.textContent, t.className]);
    assert.deepEqual(await tag("shop", ".right .tag:nth-last-child(2)"), ["exited", "tag red"]);
    assert.deepEqual(await tag("queue", ".right .tag:nth-last-child(2)"), ["unknown (docker did not answer in 10s)", "tag amber"]);
    assert.deepEqual(await tag("shop", ".right .tag:last-child"), ["shop.apps.example.net · connection refused", "tag long red"]);
    assert.equal(await p.$eval('.app-card[data-app="shop"] .right .tag:last-child', (t) => t.title), "shop.apps.example.net, shop.example.com: connection refused");

    await p.click('.app-card[data-app="shop"] .name');
    await settle(p, d.api);
    assert.deepEqual(await p.$eval("#app-detail .app-status", (t) => [t.textContent, t.className]), ["exited", "tag app-status red"]);
    const deploys = await cardText(p, "deploys");
    assert.ok(!deploys.includes("live"), deploys);
    assert.ok(deploys.includes("current · exited"), deploys);
    await shotBoth(p, "app-detail-exited");
  } finally { await d.done(); }
});

test("TLS and Cloudflare tags follow the ACME e-mail, the stored token and installed certificates", async () => {
  const cases = [
    { name: "ACME e-mail and token", acmeEmail: "ops@example.net", cfToken: true, defaultCert: false,
      blogTLS: "auto (LE) CF proxied", scheme: "https:", cert: ["Let's Encrypt", "tag green"], toggle: "CF proxied", ingress: "routes all app traffic on 443" },
    { name: "no e-mail, no token", acmeEmail: "", cfToken: false, defaultCert: false,
      blogTLS: "http only", scheme: "http:", cert: ["no certificate", "tag"], toggle: "proxy (no CF token)", ingress: "no Let's Encrypt" },
    { name: "e-mail without a token", acmeEmail: "ops@example.net", cfToken: false, defaultCert: false,
      blogTLS: "http only", scheme: "http:", cert: ["no certificate", "tag"], toggle: "proxy (no CF token)", ingress: "no Let's Encrypt" },
    { name: "default certificate, no ACME", acmeEmail: "", cfToken: true, defaultCert: true,
      blogTLS: "default cert CF proxied", scheme: "https:", cert: ["stavelin default certificate", "tag green"], toggle: "CF proxied", ingress: "no Let's Encrypt" },
  ];
  for (const c of cases) {
    const routes = fleet();
    const cfg = routes["GET /api/config"].json;
    routes["GET /api/config"] = { json: { ...cfg, acmeEmail: c.acmeEmail, secrets: { ...cfg.secrets, cfToken: c.cfToken } } };
    routes["GET /api/certs"] = { json: { ...routes["GET /api/certs"].json, default: c.defaultCert } };
    // blog has no certificate of its own, and one proxied domain.
    routes["GET /api/apps/blog/env"] = { json: [] };
    routes["GET /api/apps/blog/config"] = { json: {} };
    routes["GET /api/apps/blog/domains"] = { json: [{ host: "blog.example.org", kind: "app", proxy: true }] };
    routes["GET /api/apps/blog/cert"] = { json: { certs: [], custom: false, default: c.defaultCert } };
    routes["GET /api/apps/blog/deploys"] = { json: [] };
    routes["GET /api/apps/blog/jobs"] = { json: [] };
    routes["GET /api/apps/blog/disk"] = { json: { images: 0, bytes: 0 } };
    routes["GET /api/apps/blog/logs"] = { text: "" };
    const d = await openDashboard(routes);
    const p = d.page;
    try {
      await signedIn(p, d.api);
      assert.ok((await p.textContent("#ov-services")).includes(c.ingress), c.name);
      await p.click(".nav[data-view=domains]");
      await settle(p, d.api);
      const rows = Object.fromEntries((await p.$$eval("#domains-body tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((x) => x.textContent))))
        .filter((r) => r.length === 5).map((r) => [r[0], r[3]]));
      assert.equal(rows["blog.example.org"], c.blogTLS, c.name);
      assert.equal(rows["shop.example.com"], "custom cert" + (c.cfToken ? " CF proxied" : ""), c.name);
      assert.equal(rows["files.example.com"], c.acmeEmail && c.cfToken ? "auto (LE)" : "http only", `${c.name}: the download site`);
      if (c.name === "no e-mail, no token") await shotBoth(p, "domains-no-tls");

      await p.click(".nav[data-view=apps]");
      await settle(p, d.api);
      await p.click('.app-card[data-app="blog"] .name');
      await settle(p, d.api);
      assert.equal(await p.$eval("#app-detail .detail-head a[target]", (a) => new URL(a.href).protocol), c.scheme, c.name);
      await p.click("#app-detail .tabs button:text('domains')");
      assert.deepEqual(await p.$eval("xpath=//div[h3[text()='certificate']]//span[contains(@class,'tag')]", (t) => [t.textContent, t.className]), c.cert, c.name);
      assert.equal(await p.textContent("xpath=//div[h3[text()='mapped domains']]//div[contains(@class,'row')]/button[1]"), c.toggle, c.name);
      if (c.name === "no e-mail, no token") await shotBoth(p, "app-detail-domains-no-tls");
      assert.deepEqual(d.seen.errors, []);
    } finally { await d.done(); }
  }
});
