// Shared pieces of the dashboard's browser tests: a loopback server for the page's own files
// (with the API's security headers), Debian's Chromium through playwright-core, a recorded API
// stand-in built on page.route, and the collection of CSP refusals. Whatever a test opens here
// and leaves open is closed after it.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const staticDir = path.join(here, "..", "static");
export const shotDir = process.env.UI_SHOT_DIR || path.join(here, "..", "..", "..", "build", "ui-screenshots");
// The script as the executable serves it: the build writes the kinds of backing service from
// their table in front of static/app.js.
export const scriptFile = process.env.UI_SCRIPT || path.join(here, "..", "..", "..", "build", "internal", "ui", "app.js");
// KINDS are the kinds of backing service as the page has them (name and keys, by name), for the
// tests that speak of every kind: they read them here, never as a list of their own.
export const KINDS = (() => {
  const m = /^const SERVICE_KINDS = (.*);$/m.exec(fs.readFileSync(scriptFile, "utf8"));
  if (!m) throw new Error(`${scriptFile} holds no kinds of service: build the ui package first`);
  return JSON.parse(m[1]);
})();
export const TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

export const securityHeaders = {
  "X-Content-Type-Options": "nosniff",
  "X-Frame-Options": "DENY",
  "Referrer-Policy": "no-referrer",
  "Content-Security-Policy": "default-src 'self'",
};

// left holds the closings of what the tests opened here and have not closed yet: page servers
// and browser contexts. A test that fails before its own clean-up (it throws before its
// try/finally) leaves its dashboard open, and a page server left listening keeps the test file
// from ever ending; so what a test left is closed after it, the newest first (a context before
// the server of its page), each however the others' closings went.
const left = new Set();
function tracked(close) {
  let closing = null;
  const once = () => {
    if (!closing) {
      left.delete(once);
      closing = close();
    }
    return closing;
  };
  left.add(once);
  return once;
}
afterEach(async () => {
  const failed = [];
  for (const close of [...left].reverse()) {
    try { await close(); } catch (e) { failed.push(e); }
  }
  if (failed.length) throw failed[0];
});

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// serveStatic serves "/", "/app.js" (as the build wrote it) and "/style.css" on 127.0.0.1;
// every other path is 404 (API paths never get here: the tests answer them through page.route).
export async function serveStatic() {
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, "http://x").pathname;
    const file = p === "/" ? path.join(staticDir, "index.html") : p === "/app.js" ? scriptFile
      : p === "/style.css" ? path.join(staticDir, "style.css") : null;
    for (const [k, v] of Object.entries(securityHeaders)) res.setHeader(k, v);
    if (!file) { res.writeHead(404); res.end("404 page not found\n"); return; }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  // Closing also ends the connections the page keeps alive, which would hold the close back.
  const close = tracked(() => new Promise((r) => { server.close(r); server.closeAllConnections(); }));
  return { url: `http://127.0.0.1:${server.address().port}`, close };
}

// browser starts Chromium headless once per test file, with nothing of its own on the
// network; playwright gives it a fresh profile folder of its own. Each test then gets a new
// context: its own storage, cookies and cache.
const args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
let shared = null;
async function browser() {
  if (!shared) {
    shared = chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args });
  }
  return shared;
}
after(async () => { if (shared) await (await shared).close(); });

// launch opens a fresh context; zone and locale fix the browser's time zone and language for
// tests that read formatted times.
export async function launch({ width = 1280, height = 900, zone, locale } = {}) {
  const opts = { viewport: { width, height } };
  if (zone) opts.timezoneId = zone;
  if (locale) opts.locale = locale;
  const ctx = await (await browser()).newContext(opts);
  return { ctx, close: tracked(() => ctx.close()) };
}

// watch records CSP refusals (the page's own event and the console's report), console errors
// and uncaught page errors.
export async function watch(page) {
  const seen = { csp: [], errors: [] };
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.on("console", (m) => {
    const t = m.text();
    if (/Content Security Policy/i.test(t)) seen.csp.push(t);
    else if (m.type() === "error" && !/401|Failed to load resource/.test(t)) seen.errors.push(t);
  });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  seen.violations = async () => [...seen.csp, ...(await page.evaluate(() => window.__csp || []))];
  return seen;
}

// Api answers /api/ requests from a table ("METHOD /path" -> reply or function) and records
// every request in order with its method, path (with query), body and authorization header.
export class Api {
  constructor(routes = {}) {
    this.routes = { ...routes };
    this.calls = [];
    this.pending = 0;
    this.down = false;  // every request fails as against a daemon that has gone away
  }
  set(key, reply) { this.routes[key] = reply; }
  // hold makes the answers to key wait until the returned release is called, to see a view or
  // a button while its request runs (settle would wait for it: use waitText meanwhile).
  hold(key) {
    let release;
    const gate = new Promise((r) => { release = r; });
    const reply = this.routes[key];
    this.routes[key] = async (c) => { await gate; return typeof reply === "function" ? reply(c) : reply; };
    return () => { release(); this.routes[key] = reply; };
  }
  async attach(page) {
    await page.route((u) => new URL(u).pathname.startsWith("/api/"), async (route) => {
      const req = route.request();
      const u = new URL(req.url());
      const p = u.pathname + u.search;
      let body = req.postData();
      try { body = body ? JSON.parse(body) : undefined; } catch { /* plain text */ }
      const call = { method: req.method(), path: p, body, auth: req.headers()["authorization"] };
      this.calls.push(call);
      this.pending++;
      try { await this.answer(route, req, u, p, call); } finally { this.pending--; }
    });
  }
  async answer(route, req, u, p, call) {
    {
      if (this.down) return route.abort("connectionrefused");
      let reply = this.routes[`${req.method()} ${p}`] ?? this.routes[`${req.method()} ${u.pathname}`];
      if (typeof reply === "function") reply = await reply(call);
      if (reply === undefined) reply = { status: 404, json: { error: "no fixture" } };
      if (reply.abort) return route.abort();
      const status = reply.status || 200;
      if ("text" in reply) return route.fulfill({ status, contentType: "text/plain; charset=utf-8", body: reply.text });
      return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(reply.json ?? null) + "\n" });
    }
  }
  paths(method) { return this.calls.filter((c) => !method || c.method === method).map((c) => `${c.method} ${c.path}`); }
  clear() { this.calls.length = 0; }
}

export function shot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  return page.screenshot({ path: path.join(shotDir, name + ".png"), fullPage: true });
}

// shotBoth takes the page at 1280 px and at 700 px (the narrow layout) and goes back to the
// width it had.
export async function shotBoth(page, name) {
  const size = page.viewportSize();
  for (const width of [1280, 700]) {
    await page.setViewportSize({ width, height: size.height });
    await shot(page, `${name}-${width}`);
  }
  await page.setViewportSize(size);
}

// openDashboard serves the page, opens it in a fresh browser with the API answered from
// routes, a fixed clock (unless clock is false), and the sign-in link's fragment.
export async function openDashboard(routes, { width = 1280, clock = true, hash = `#token=${TOKEN}`, now, zone, locale } = {}) {
  const server = await serveStatic();
  const { ctx, close } = await launch({ width, zone, locale });
  const page = await ctx.newPage();
  const seen = await watch(page);
  await busyPage(page);
  const api = routes instanceof Api ? routes : new Api(routes);
  await api.attach(page);
  if (clock) await page.clock.install({ time: now || new Date("2026-03-10T12:00:00Z") });
  await page.goto(server.url + "/" + hash);
  return { page, api, seen, url: server.url, done: async () => { await close(); await server.close(); } };
}

// waitText waits until the element matching sel holds txt (a string or a RegExp).
export async function waitText(page, sel, txt, timeout = 5000) {
  const isRe = txt instanceof RegExp;
  await page.waitForFunction(([s, t, re]) => {
    const el = document.querySelector(s);
    if (!el) return false;
    return re ? new RegExp(t).test(el.textContent) : el.textContent.includes(t);
  }, [sel, isRe ? txt.source : txt, isRe], { timeout });
}

// busyPage counts, in the page, the requests it has made and the answer bodies it is reading.
// Each ends one task after it settles, so that the code awaiting it (which renders the answer,
// or makes the next request) has run by then. The count is kept with a message channel, which
// the installed clock leaves alone.
async function busyPage(page) {
  await page.addInitScript(() => {
    window.__busy = 0;
    const channel = new MessageChannel();
    const ends = [];
    channel.port1.onmessage = () => { ends.shift()(); };
    const later = () => new Promise((r) => { ends.push(r); channel.port2.postMessage(0); });
    const track = (promise) => {
      window.__busy++;
      const end = () => later().then(() => { window.__busy--; });
      promise.then(end, end);
      return promise;
    };
    const fetch = window.fetch;
    window.fetch = function (...args) { return track(fetch.apply(this, args)); };
    for (const m of ["json", "text"]) {
      const read = Response.prototype[m];
      Response.prototype[m] = function () { return track(read.call(this)); };
    }
  });
}

// settle lets the page's pending requests and their answers run.
// It returns once no request has been in flight, none has been made for 150 ms, and the page
// has read and handled every answer (on a loaded machine that can take longer than the pause).
export async function settle(page, api) {
  const deadline = Date.now() + 10000;
  let last = -1, quietSince = Date.now();
  while (Date.now() < deadline) {
    const n = api.calls.length;
    if (n !== last || api.pending > 0) { last = n; quietSince = Date.now(); }
    else if (Date.now() - quietSince >= 150) {
      const busy = await page.evaluate(() => window.__busy || 0).catch(() => 0);
      if (busy === 0 && api.calls.length === n && api.pending === 0) break;
      quietSince = Date.now();
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  await page.evaluate(() => 0).catch(() => {});
}

// tabTo presses Tab (or Shift+Tab) until the focused element matches the predicate, which runs
// in the page with the element; it fails after a bounded number of presses.
export async function tabTo(page, predicate, { back = false, max = 80 } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (await page.evaluate(predicate)) return;
  }
  throw new Error("focus never reached the element: " + String(predicate));
}
export const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return e ? `${e.tagName.toLowerCase()}:${(e.getAttribute("aria-label") || e.placeholder || e.textContent || "").trim()}` : "";
});

// go clicks each selector in turn and lets the page settle after each click.
export async function go(page, api, ...selectors) {
  for (const sel of selectors) {
    await page.click(sel);
    await settle(page, api);
  }
}

// The shell shows within moments; the limit leaves room for a machine busy with the engine tier
// beside, where 5 s was once not enough.
export async function signedIn(page, api) {
  await page.waitForSelector("#app:not(.hidden)", { timeout: 20000 });
  await settle(page, api);
}

// overflow is how far the page reaches past the right edge of the window: 0 or less when the
// page is no wider than the window.
export const overflow = (page) => page.evaluate(() =>
  Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - document.documentElement.clientWidth);

// outside lists the elements matching sel (with their text) that do not lie whole within the
// window's width where they stand, without any scrolling.
export const outside = (page, sel) => page.$$eval(sel, (els) => els
  .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > document.documentElement.clientWidth + 0.5; })
  .map((e) => e.textContent.trim().slice(0, 60)));
