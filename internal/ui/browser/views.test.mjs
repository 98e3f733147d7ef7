// The domains, nodes, git keys and backup views.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, Api, KINDS } from "./harness.mjs";
import { fleet } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 90000 }, fn);

async function view(routes, name) {
  const d = await openDashboard(routes);
  await signedIn(d.page, d.api);
  d.api.clear();
  await d.page.click(`.nav[data-view=${name}]`);
  await settle(d.page, d.api);
  return d;
}
const rows = (page, sel) => page.$$eval(sel, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));

test("domains group stack hosts and show the probe of every host", async () => {
  const routes = fleet();
  routes["GET /api/apps"] = { json: [...routes["GET /api/apps"].json, { name: "solo", stack: "lone", status: "running" }] };
  routes["GET /api/domains"] = { json: [...routes["GET /api/domains"].json, { app: "solo", host: "solo.apps.example.net", kind: "wildcard", cert: "auto" }] };
  const d = await view(routes, "domains");
  try {
    const r = await rows(d.page, "#domains-body tbody tr");
    assert.deepEqual(r.map((x) => x[0]), ["lone — solo · 1 host", "solo.apps.example.net", "store — shop, shop-worker · 4 hosts",
      "files.example.com", "shop.apps.example.net", "shop.example.com", "worker.example.com", "blog.apps.example.net", "blog.example.org"]);
    assert.deepEqual(r[5], ["shop.example.com", "shop", "app", "custom cert CF proxied", "—"]);
    assert.deepEqual(r[8].slice(2, 4), ["app", "auto (LE) CF proxied"]);
    await d.page.click("#domains-check");
    await waitText(d.page, "#toasts", "2 host(s) not answering");
    const status = Object.fromEntries((await rows(d.page, "#domains-body tbody tr")).filter((x) => x.length === 5).map((x) => [x[0], x[4]]));
    assert.deepEqual(status, { "solo.apps.example.net": "…", "files.example.com": "unreachable · no answer in time", "shop.apps.example.net": "200 · 41ms",
      "shop.example.com": "301 · 12ms", "worker.example.com": "404 · 9ms", "blog.apps.example.net": "200 · 33ms", "blog.example.org": "http 502" });
  } finally { await d.done(); }
});

test("the nodes table: tags, addresses, status and the actions each node offers", async () => {
  const d = await view(fleet(), "nodes");
  try {
    assert.deepEqual(d.api.paths(), ["GET /api/nodes", "GET /api/nodes/status", "GET /api/config", "GET /api/nodes/reboot-required", "GET /api/nodes/types"]);
    const r = await rows(d.page, "#nodes-body tbody tr");
    assert.deepEqual(r[0], ["cpx22 · €7.99/mo control control plane disk 42% · 31G free ", "203.0.113.5", "ok", "scale…updateclean up…power…"]);
    assert.deepEqual(r[1], ["cpx32 · €14.99/mo node-2 data node disk 91% · 4.1G free reboot required", "deploy@100.64.0.2:22 · apps: shop", "ok", "reboot…scale…updateclean up…power…remove"]);
    // An unreachable node gave no disk figures: none are made up for it.
    assert.deepEqual(r[2], ["node-3 reserved · no deploys disk unknown ", "deploy@100.64.0.3:2222", "unreachable", "scale…updateclean up…power…remove"]);
    assert.equal(await d.page.$eval("#nodes-body tbody tr:nth-child(2) .tag.red", (t) => t.textContent), "disk 91% · 4.1G free");
    const opts = await d.page.$$eval("#prov-type option", (os) => os.map((o) => o.textContent));
    assert.equal(opts[1], "cpx22 · 2 vCPU · 4 GB · 40 GB disk · €7.99/mo");
    assert.equal(await d.page.inputValue("#prov-type"), "cpx22");
    await d.page.selectOption("#prov-location", "hel1");
    assert.equal((await d.page.$$eval("#prov-type option", (os) => os.map((o) => o.textContent)))[5], "cx53 · 16 vCPU · 32 GB · 320 GB disk · €38.50/mo");
    assert.equal(await d.page.inputValue("#prov-type"), "cpx22", "the chosen type is kept");
  } finally { await d.done(); }
});

test("scaling offers only bigger types, priced against the current one", async () => {
  const api = new Api(fleet());
  api.set("POST /api/nodes/control/scale", { status: 202, json: { status: "rescaling" } });
  const d = await view(api, "nodes");
  const p = d.page;
  try {
    await p.click("#nodes-body tbody tr:nth-child(1) button:text('scale…')");
    await waitText(p, "#modal", "Now: cpx22 at €7.99/mo. Prices net, excl. VAT. x86 only — builds are x86.");
    assert.ok((await p.textContent("#modal p")).startsWith("The stavelin itself powers off"));
    const opts = await p.$$eval("#modal option", (os) => os.map((o) => o.textContent));
    assert.deepEqual(opts, ["cx24m · 2 vCPU · 8 GB · 80 GB disk · €9.49/mo (+€1.50/mo)", "cpx32 · 4 vCPU · 8 GB · 160 GB disk · €14.99/mo (+€7.00/mo)",
      "cx53 · 16 vCPU · 32 GB · 320 GB disk · €38.50/mo (+€30.51/mo)"], "not cx23 (2 cores, 4 GB, cheaper)");
    assert.equal(await p.textContent("#modal label span"), "also grow the disk to 80 GB (permanent, no downgrade, ~+€2.00/mo)");
    await p.selectOption("#modal select", "cpx32");
    assert.equal(await p.textContent("#modal label span"), "also grow the disk to 160 GB (permanent, no downgrade, ~+€6.00/mo)");
    await p.check("#modal input[type=checkbox]");
    api.clear();
    await p.click("#modal button:text('scale')");
    await waitText(p, "#toasts", "rescaling control to cpx32 — it reboots");
    assert.deepEqual(api.calls[0].body, { type: "cpx32", disk: true });

    await p.click("#nodes-body tbody tr:nth-child(2) button:text('scale…')");
    await waitText(p, "#modal", "The node powers off");
    assert.deepEqual(await p.$$eval("#modal option", (os) => os.map((o) => o.value)), ["cx53"]);
    await p.click("#modal button:text('cancel')");
  } finally { await d.done(); }
  const routes = fleet();
  routes["GET /api/nodes"] = { json: [{ name: "control", address: "local", port: 0, type: "cx53" }] };
  const d2 = await view(routes, "nodes");
  try {
    await d2.page.click("button:text('scale…')");
    await waitText(d2.page, "#toasts", "no bigger server type available");
    assert.ok(await d2.page.isHidden("#modal"));
  } finally { await d2.done(); }
});

test("node actions: prune, power, remove and register", async () => {
  const api = new Api(fleet());
  api.set("POST /api/nodes/node-2/docker-prune", { json: { output: "Deleted Images:\nx\nTotal reclaimed space: 1.2GB\n" } });
  api.set("POST /api/nodes/node-3/power", { status: 202, json: { status: "power off issued" } });
  api.set("DELETE /api/nodes/node-2", { status: 400, json: { error: "no such node node-2" } });
  api.set("POST /api/nodes", { status: 201, json: { name: "node-4" } });
  const d = await view(api, "nodes");
  const p = d.page;
  const row = (n) => `#nodes-body tbody tr:nth-child(${n})`;
  try {
    await p.click(`${row(2)} button:text('clean up…')`);
    await p.click("#modal button:text('clean up')");
    await waitText(p, "#toasts", "Total reclaimed space: 1.2GB");
    await settle(p, api);
    api.clear();
    await p.click(`${row(3)} button:text('power…')`);
    assert.deepEqual(await p.$$eval("#modal option", (os) => os.map((o) => o.textContent)), ["on", "off — apps on this node go down"]);
    await p.selectOption("#modal select", "off");
    await p.click("#modal button:text('power')");
    await waitText(p, "#toasts", "power off issued for node-3");
    await p.clock.runFor(10000);
    await settle(p, api);
    assert.deepEqual(api.paths().slice(0, 2), ["POST /api/nodes/node-3/power", "GET /api/nodes"]);
    assert.deepEqual(api.calls[0].body, { action: "off" });

    api.clear();
    await p.click(`${row(2)} button:text('remove')`);
    // Every kind of service lives on the data node: "postgres, redis and s3".
    const hosted = KINDS.map((k) => k.name).join(", ").replace(/, ([^,]*)$/, " and $1");
    await waitText(p, "#modal", `node-2 is the DATA NODE — it hosts ${hosted} for every app.`);
    await p.click("#modal .danger");
    await waitText(p, "#toasts", "no such node node-2");
    await settle(p, api);
    assert.deepEqual(api.paths().slice(0, 2), ["DELETE /api/nodes/node-2", "GET /api/nodes"], "reloaded after a failure too");

    api.clear();
    await p.fill("#node-name", " node-4 ");
    await p.fill("#node-address", " root@100.64.0.4 ");
    await p.fill("#node-port", "2202");
    await p.click("#node-btn");
    await waitText(p, "#toasts", "node node-4 registered");
    assert.deepEqual(api.calls[0].body, { name: "node-4", address: "root@100.64.0.4", port: 2202 });
    assert.equal(await p.inputValue("#node-name"), "");
  } finally { await d.done(); }
});

test("provisioning polls its log every 5 s until it fails, also from another view", async () => {
  const api = new Api(fleet());
  api.set("POST /api/nodes/provision", { status: 202, json: { status: "provisioning started" } });
  const logs = [{ status: 404, json: { error: "no provision run yet" } }, { text: "provisioning node-5 (cpx22, fsn1)…\n" },
    { text: "provisioning node-5 (cpx22, fsn1)…\nFAILED: no Hetzner token: stavelin config set hcloudToken <token>\n" }];
  let i = 0;
  api.set("GET /api/nodes/provision/log", () => logs[Math.min(i++, logs.length - 1)]);
  const d = await view(api, "nodes");
  const p = d.page;
  try {
    await p.fill("#prov-name", "node-5");
    await p.click("#prov-btn");
    await waitText(p, "#prov-log", "starting…");
    assert.deepEqual(api.calls.find((c) => c.method === "POST").body, { name: "node-5", type: "cpx22", location: "fsn1" });
    assert.ok(await p.isDisabled("#prov-btn"));
    await p.clock.runFor(5000);
    await settle(p, api);
    assert.equal(await p.textContent("#prov-log"), "starting…", "a 404 is skipped");
    await p.clock.runFor(5000);
    await waitText(p, "#prov-log", "provisioning node-5");
    await p.click(".nav[data-view=keys]");
    await settle(p, api);
    await p.clock.runFor(5000);
    await waitText(p, "#toasts", "provisioning node-5 failed");
    assert.ok(await p.isEnabled("#prov-btn"));
    api.clear();
    await p.clock.runFor(20000);
    await settle(p, api);
    assert.deepEqual(api.paths(), [], "the poll has stopped");
  } finally { await d.done(); }
});

test("git keys: access, revoking, and adding with an app list", async () => {
  const api = new Api(fleet());
  api.set("DELETE /api/keys/ci", { status: 400, json: { error: "cannot remove the last key — you would lock yourself out" } });
  api.set("POST /api/keys", { status: 201, json: { name: "desk" } });
  const d = await view(api, "keys");
  const p = d.page;
  try {
    const r = await rows(p, "#keys-body tbody tr");
    assert.deepEqual(r.map((x) => [x[0], x[2]]), [["laptop", "all apps"], ["ci", "shop, shop-worker"]]);
    await p.click("#keys-body tbody tr:nth-child(2) button");
    await waitText(p, "#modal", "revoke key ci?");
    await p.click("#modal .danger");
    await waitText(p, "#toasts", "cannot remove the last key");
    api.clear();
    await p.fill("#key-name", " desk ");
    await p.fill("#key-text", " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG desk@home \n");
    await p.fill("#key-apps", " shop, ,blog ,");
    await p.click("#key-btn");
    await waitText(p, "#toasts", "key desk authorized");
    assert.deepEqual(api.calls[0].body, { name: "desk", key: "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG desk@home", apps: ["shop", "blog"] });
    assert.equal(await p.inputValue("#key-apps"), "");
  } finally { await d.done(); }
});

test("the backup view loads one log after another and offers restores by name", async () => {
  const api = new Api(fleet());
  api.set("POST /api/backup/restore", { json: { restored: "shop_restored" } });
  api.set("POST /api/backup/swap", { json: { status: "swapped" } });
  api.set("POST /api/backup/now", { status: 202, json: { status: "backup started" } });
  const d = await view(api, "backup");
  const p = d.page;
  try {
    assert.deepEqual(api.paths(), ["GET /api/backup/snapshots", "GET /api/backup/log", "GET /api/backup/verify/log", "GET /api/backup/verify-pitr/log",
      "GET /api/backup/coverage", "GET /api/backup/dumps", "GET /api/backup/scratch-dbs"]);
    assert.ok((await p.textContent("#bk-snapshots")).includes("4f1c2a9b"));
    assert.equal(await p.textContent("#bk-drill"), "no restore drill yet — run one to prove your backups");
    assert.equal(await p.textContent("#bk-pitr"), "no pitr drill yet");
    assert.equal(await p.textContent("#bk-coverage"), "shopstale · 30h oldblogno dump");
    const dumps = await p.$$eval("#bk-dumps .row", (rs) => rs.map((r) => r.textContent));
    assert.deepEqual(dumps, ["shop_restoredscratchswap into livedrop", "shop_old_20260301-040506olddrop", "blog-old-20260201-040506olddrop", "shop1500 KiB · 2026-03-10 03:00restore to scratch"]);
    api.clear();
    await p.click("#bk-dumps button:text('swap into live')");
    await waitText(p, "#modal", "shop_restored becomes shop's database. The CURRENT live data moves to shop_old_<timestamp>");
    await p.click("#modal .danger");
    await waitText(p, "#toasts", "swapped — scratch is live now");
    await settle(p, api);
    assert.deepEqual(api.paths(), ["POST /api/backup/swap", "GET /api/backup/dumps", "GET /api/backup/scratch-dbs"]);
    assert.deepEqual(api.calls[0].body, { app: "shop" });
    api.clear();
    await p.click("#bk-dumps button:text('restore to scratch')");
    await p.click("#modal button:text('restore')");
    await waitText(p, "#toasts", "restored into shop_restored");
    api.clear();
    await p.click("#backup-btn");
    await waitText(p, "#bk-lastrun", "backup started… refresh in a bit");
    await p.clock.runFor(8000);
    await settle(p, api);
    assert.equal(api.paths().filter((x) => x === "GET /api/backup/snapshots").length, 1, "reloaded once");
    api.clear();
    await p.clock.runFor(30000);
    await settle(p, api);
    assert.deepEqual(api.paths(), []);
  } finally { await d.done(); }
});
