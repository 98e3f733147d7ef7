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
import { launch, watch, settle, waitText, shot, shotBoth } from "./harness.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.STAVELIN_BIN || path.join(here, "..", "..", "..", "build", "cmd", "stavelin", "stavelin");

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function startDaemon({ restic = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "stavelin-ui-"));
  const data = path.join(dir, "data");
  const fakebin = path.join(dir, "bin");
  fs.mkdirSync(data, { mode: 0o700 });
  fs.mkdirSync(fakebin);
  // No container engine here: every docker call fails at once, as on a machine without one;
  // with restic, the backup image's runs go to this machine's restic instead.
  const resticRun = restic ? 'while [ $# -gt 0 ]; do a=$1; shift; case "$a" in restic/restic:*) exec restic --no-cache "$@" ;; esac; done\n' : "";
  fs.writeFileSync(path.join(fakebin, "docker"), `#!/bin/sh\n${resticRun}echo 'docker: not available in this test' >&2\nexit 1\n`, { mode: 0o755 });
  const apiPort = await freePort();
  const gitPort = await freePort();
  fs.writeFileSync(path.join(data, "config.json"), JSON.stringify({ apiPort, backupHour: -1 }) + "\n", { mode: 0o600 });
  const env = { ...process.env, PATH: `${fakebin}:${process.env.PATH}` };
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
