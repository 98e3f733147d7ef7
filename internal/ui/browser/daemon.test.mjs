// The dashboard as the real daemon serves it: its embedded files, its security headers and
// its API on loopback with a real data directory.
import { test as nodeTest, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch, watch, settle, waitText, shot, shotBoth, overflow } from "./harness.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.STAVELIN_BIN || path.join(here, "..", "..", "..", "build", "cmd", "stavelin", "stavelin");

// freePort gives a port that was free a moment ago, below the kernel's range for the local ports
// of connections: a port from that range (a listen on port 0) can be taken by any connection of
// the tests running beside before the daemon binds it. None comes twice.
const givenPorts = new Set();
function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(0));
    s.listen(port, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
async function freePort() {
  let low = 32768;
  try {
    const first = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    if (first > 1024) low = first;
  } catch { /* the default range */ }
  const from = Math.min(10000, low - 1001);
  for (let i = 0; i < 500; i++) {
    const port = from + Math.floor(Math.random() * (low - from));
    if (!givenPorts.has(port) && (await bindable(port)) === port) {
      givenPorts.add(port);
      return port;
    }
  }
  return bindable(0);
}

// startDaemon runs the daemon on loopback with a data directory of its own. docker is shell
// lines the fake docker runs first (they may answer and exit); env is added to the daemon's.
async function startDaemon({ restic = false, docker = "", env: extra = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "stavelin-ui-"));
  const data = path.join(dir, "data");
  const fakebin = path.join(dir, "bin");
  fs.mkdirSync(data, { mode: 0o700 });
  fs.mkdirSync(fakebin);
  // No container engine here: every docker call fails at once, as on a machine without one;
  // with restic, the backup image's runs go to this machine's restic instead.
  const resticRun = restic ? 'while [ $# -gt 0 ]; do a=$1; shift; case "$a" in restic/restic:*) TZ=UTC exec restic --no-cache "$@" ;; esac; done\n' : "";
  fs.writeFileSync(path.join(fakebin, "docker"), `#!/bin/sh\n${docker}${resticRun}echo 'docker: not available in this test' >&2\nexit 1\n`, { mode: 0o755 });
  const apiPort = await freePort();
  const gitPort = await freePort();
  fs.writeFileSync(path.join(data, "config.json"), JSON.stringify({ apiPort, backupHour: -1 }) + "\n", { mode: 0o600 });
  const env = { ...process.env, PATH: `${fakebin}:${process.env.PATH}`, ...extra };
  const token = execFileSync(bin, ["api-token", "-data", data], { env, encoding: "utf8" }).trim();
  if (restic) {
    // A folder repository that no backup has made yet.
    for (const [k, v] of [["resticRepository", path.join(dir, "restic-repo")], ["resticPassword", "pw"]]) {
      execFileSync(bin, ["config", "set", "-data", data, k, v], { env });
    }
  }
  let proc = null;
  let output = "";
  const base = `http://127.0.0.1:${apiPort}`;
  const run = async () => {
    proc = spawn(bin, ["daemon", "-addr", `127.0.0.1:${gitPort}`, "-data", data], { env, stdio: ["ignore", "pipe", "pipe"] });
    proc.stdout.on("data", (b) => { output += b; });
    proc.stderr.on("data", (b) => { output += b; });
    for (let i = 0; i < 200; i++) {
      try { if ((await fetch(base + "/")).ok) return; } catch { /* not listening yet */ }
      if (proc.exitCode !== null) throw new Error("daemon ended: " + output);
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("daemon never listened: " + output);
  };
  const halt = async () => {
    if (proc && proc.exitCode === null) { proc.kill("SIGTERM"); await new Promise((r) => proc.once("exit", r)); }
  };
  await run();
  const stop = async () => {
    await halt();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { base, token, data, stop, halt, restart: run, output: () => output };
}

// createApp makes an app from the apps view's form and waits for its card.
async function createApp(p, calls, name) {
  await p.click(".nav[data-view=apps]");
  await settle(p, calls);
  await p.fill("#new-app-name", name);
  await p.click("#new-app-btn");
  await waitText(p, "#toasts", `app ${name} created`, 10000);
  await p.waitForSelector(`.app-card[data-app="${name}"]`);
}

// signIn opens the sign-in link in a new page that counts its API requests for settle.
async function signIn(ctx, daemon) {
  const p = await ctx.newPage();
  const seen = await watch(p);
  const calls = { calls: [], pending: 0 };
  const api = (r) => new URL(r.url()).pathname.startsWith("/api/");
  p.on("request", (r) => { if (api(r)) { calls.calls.push(r.url()); calls.pending++; } });
  const done = (r) => { if (api(r)) calls.pending--; };
  p.on("requestfinished", done);
  p.on("requestfailed", done);
  await p.goto(`${daemon.base}/#token=${daemon.token}`);
  await p.waitForSelector("#app:not(.hidden)", { timeout: 10000 });
  return { p, seen, calls };
}

test("the daemon serves the dashboard, and the dashboard drives its API", async () => {
  const daemon = await startDaemon();
  after(() => daemon.stop());
  const page0 = await fetch(daemon.base + "/");
  assert.equal(page0.status, 200, daemon.output());
  assert.equal(page0.headers.get("content-security-policy"), "default-src 'self'");
  assert.equal(page0.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal((await fetch(daemon.base + "/app.js")).headers.get("content-type"), "text/javascript; charset=utf-8");
  assert.equal((await fetch(daemon.base + "/nope.js")).status, 404);

  const { ctx, close } = await launch();
  try {
    const { p, seen, calls } = await signIn(ctx, daemon);
    assert.equal(p.url(), daemon.base + "/");
    await settle(p, calls);
    for (const v of ["overview", "apps", "domains", "nodes", "keys", "backup", "config", "status", "activity"]) {
      await p.click(`.nav[data-view=${v}]`);
      await settle(p, calls);
    }
    await shot(p, "daemon-activity-1280");

    await createApp(p, calls, "hello");
    assert.ok(fs.existsSync(path.join(daemon.data, "repos", "hello.git")));
    await p.click(".nav[data-view=domains]");
    await settle(p, calls);
    await waitText(p, "#domains-body", "hello.apps.local");
    await p.click(".nav[data-view=keys]");
    await settle(p, calls);
    await waitText(p, "#keys-body", "no keys authorized");
    await shot(p, "daemon-keys-1280");
    assert.deepEqual(await seen.violations(), []);
    assert.deepEqual(seen.errors, []);
  } finally { await close(); }
});

test("a daemon that goes away mid-session: views keep what they showed, actions say why, and both work again once it is back", async () => {
  const daemon = await startDaemon({ restic: true });
  after(() => daemon.stop());
  const { ctx, close } = await launch();
  try {
    const { p, seen, calls } = await signIn(ctx, daemon);
    await settle(p, calls);

    // Before the first backup the repository does not exist: there are no snapshots yet.
    await p.click(".nav[data-view=backup]");
    await waitText(p, "#bk-snapshots", "no snapshots yet", 20000);
    await createApp(p, calls, "hello");

    await daemon.halt();
    await p.click(".nav[data-view=apps]");
    await waitText(p, "#err-apps", "cannot reach the stavelin api");
    assert.ok(await p.isVisible('.app-card[data-app="hello"]'), "the list keeps the app");
    assert.ok(await p.isHidden("#apps-empty"));
    await p.fill("#new-app-name", "second");
    await p.click("#new-app-btn");
    await waitText(p, "#toasts", "cannot reach the stavelin api");
    assert.ok(!(await p.textContent("#toasts")).includes("Failed to fetch"));
    await shotBoth(p, "daemon-gone-apps");
    await p.click(".nav[data-view=domains]");
    await waitText(p, "#err-domains", "cannot reach the stavelin api");
    await settle(p, calls);
    assert.equal(await p.textContent("#domains-body"), "not loaded");

    await daemon.restart();
    await p.click("#err-domains button:text('retry')");
    await waitText(p, "#domains-body", "hello.apps.local");
    await settle(p, calls);
    assert.ok(await p.isHidden("#err-domains"));
    await p.click(".nav[data-view=apps]");
    await settle(p, calls);
    assert.ok(await p.isHidden("#err-apps"));
    await p.fill("#new-app-name", "second");
    await p.click("#new-app-btn");
    await waitText(p, "#toasts", "app second created", 10000);
    assert.deepEqual(await seen.violations(), []);
  } finally { await close(); }
});

// A data directory as an administrator finds it when things fail: apps whose probes fail (every
// probe goes to a proxy on loopback where nothing listens), a node that does not answer (ssh to
// a loopback port where nothing listens) with an app on it, a build whose push was rejected
// beside a failed run and a live one, an app that was never deployed, and data services never
// provisioned. Every view tells the truth about it, at 1280 and at 700 px.
test("a data directory with failing probes, an unreachable node and a failed build", async () => {
  const [proxyPort, nodePort] = [await freePort(), await freePort()];
  const live = "c".repeat(40);
  const daemon = await startDaemon({
    docker: [
      // "container inspect" is read as "inspect"; a listing asks for every app at once.
      '[ "$1" = container ] && shift',
      'case "$1 $2 $3 $4" in',
      '  "inspect --type container -f")',
      '    shift 5; st=0',
      '    for n in "$@"; do case "$n" in',
      '      app-draft|stavelin-*) echo "Error: No such object: $n" >&2; st=1 ;;',
      '      *) printf "/%s\\trunning\\n" "$n" ;;',
      '    esac; done; exit $st ;;',
      `  "inspect -f {{.State.Status}} app-draft") echo "Error: No such object: app-draft" >&2; exit 1 ;;`,
      '  "inspect -f {{.State.Status}} app-"*) echo running; exit 0 ;;',
      '  "inspect -f {{.State.Status}} stavelin-"*) echo "Error: No such object: $4" >&2; exit 1 ;;',
      `  "inspect -f {{.Config.Image}} app-web") echo "web:${live}"; exit 0 ;;`,
      "esac",
      'case "$1 $2" in "inspect stavelin-"*) echo "Error: No such object: $2" >&2; exit 1 ;; esac', ""].join("\n"),
    env: { http_proxy: `http://127.0.0.1:${proxyPort}`, https_proxy: `http://127.0.0.1:${proxyPort}`, no_proxy: "", NO_PROXY: "" },
  });
  after(() => daemon.stop());
  const call = (method, p, body) => fetch(daemon.base + p, { method, headers: { Authorization: `Bearer ${daemon.token}` },
    body: body && JSON.stringify(body) });
  for (const name of ["web", "draft", "far-app"]) assert.equal((await call("POST", "/api/apps", { name })).status, 201);
  fs.writeFileSync(path.join(daemon.data, "nodes.json"), JSON.stringify([{ name: "far", address: "root@127.0.0.1", port: nodePort }]) + "\n", { mode: 0o600 });
  assert.equal((await call("POST", "/api/apps/far-app/config", { key: "node", value: "far" })).status, 200);
  const builds = path.join(daemon.data, "builds");
  fs.mkdirSync(builds, { recursive: true });
  const build = (app, sha, ago, meta) => {
    const log = path.join(builds, `${app}-${sha.slice(0, 12)}.log`);
    fs.writeFileSync(log, "build log\n");
    const t = new Date(Date.now() - ago * 3600000);
    fs.utimesSync(log, t, t);
    if (meta) fs.writeFileSync(log.replace(/\.log$/, ".meta.json"), JSON.stringify(meta));
  };
  build("web", "a".repeat(40), 1, null);  // the push was rejected: no run, no record
  build("web", "b".repeat(40), 2, { durationSec: 12, ok: false });
  build("web", live, 3, { durationSec: 40, ok: true });
  build("draft", "d".repeat(40), 1, null);
  build("far-app", "e".repeat(40), 1, null);  // its only push was rejected; its node does not answer

  const { ctx, close } = await launch();
  try {
    const { p, seen, calls } = await signIn(ctx, daemon);
    await settle(p, calls);
    const check = async (name) => {
      for (const width of [1280, 700]) {
        await p.setViewportSize({ width, height: 900 });
        await settle(p, calls);
        assert.ok((await overflow(p)) <= 0, `${name} at ${width} px is wider than the window`);
        assert.ok(!(await p.evaluate(() => document.body.innerText)).includes("undefined"), `${name} at ${width} px`);
        await shot(p, `daemon-failing-${name}-${width}`);
      }
    };
    await waitText(p, "#ov-health", "issues", 20000);
    const strip = await p.textContent("#ov-health");
    assert.ok(strip.includes("app web unhealthy (web.apps.local: connection refused)"), strip);
    assert.ok(strip.includes("node far unhealthy"), strip);
    assert.ok(!/postgres down|s3 down/.test(strip), strip);
    // The control node's engine does not answer here: its containers are unknown, none is down.
    assert.ok(strip.includes("control node containers unknown (docker: not available in this test)"), strip);
    assert.ok(!/ingress down|registry down|docker api down/.test(strip), strip);
    const services = await p.$$eval("#ov-services .row", (rs) => rs.map((r) => r.textContent));
    assert.ok(services.includes("postgresnot provisioned · on control node"), services.join("\n"));
    assert.ok((await p.textContent("#ov-health-why pre")).includes(`Couldn't connect to server`));
    await check("overview");

    await p.click(".nav[data-view=nodes]");
    await waitText(p, "#nodes-body", "far", 20000);
    await settle(p, calls);
    const far = await p.textContent("#nodes-body tbody tr:nth-child(2)");
    assert.ok(far.includes("disk unknown") && far.includes("unreachable"), far);
    await check("nodes");

    await p.click(".nav[data-view=apps]");
    await waitText(p, '.app-card[data-app="far-app"]', "unknown (", 20000);
    await settle(p, calls);
    for (const app of ["draft", "far-app"]) assert.ok(!(await p.textContent(`.app-card[data-app="${app}"]`)).includes("last deploy"), app);
    assert.ok((await p.textContent('.app-card[data-app="web"]')).includes("last deploy"));
    await check("apps");

    await p.click('.app-card[data-app="web"] .name');
    await waitText(p, "#app-detail", "rejected or unfinished", 20000);
    await settle(p, calls);
    const rows = await p.$$eval("xpath=//div[contains(@class,'card')][h3[text()='deploys']]//div[contains(@class,'row')]",
      (rs) => rs.map((r) => [r.querySelector(".mono").textContent, r.textContent.includes("rejected or unfinished"), !!r.querySelector("button")]));
    assert.deepEqual(rows, [["a".repeat(12), true, false], ["b".repeat(12), false, true], ["c".repeat(12), false, false]]);
    await check("web");

    await p.click("text=← all apps");
    await settle(p, calls);
    await p.click('.app-card[data-app="far-app"] .name');
    await waitText(p, "#err-apps", "image disk use of far-app on far: connection refused", 20000);
    await settle(p, calls);
    await p.click("#err-apps summary");
    assert.ok((await p.textContent("#err-apps .why-text")).includes(`listing images on root@127.0.0.1: ssh: connect to host 127.0.0.1 port ${nodePort}`));
    await check("far-app");

    for (const v of ["domains", "status", "backup", "activity"]) {
      await p.click(`.nav[data-view=${v}]`);
      await settle(p, calls);
      await check(v);
    }
    assert.deepEqual(await seen.violations(), []);
  } finally { await close(); }
});
