// Shared pieces of the dashboard's browser tests: a loopback server for the page's own files
// (with the API's security headers), Debian's Chromium through playwright-core, a recorded API
// stand-in built on page.route, and the collection of CSP refusals.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const staticDir = path.join(here, "..", "static");
export const shotDir = process.env.UI_SHOT_DIR || path.join(here, "..", "..", "..", "build", "ui-screenshots");
export const TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

export const securityHeaders = {
  "X-Content-Type-Options": "nosniff",
  "X-Frame-Options": "DENY",
  "Referrer-Policy": "no-referrer",
  "Content-Security-Policy": "default-src 'self'",
};

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// serveStatic serves "/", "/app.js" and "/style.css" on 127.0.0.1; every other path is 404
// (API paths never get here: the tests answer them through page.route).
export async function serveStatic() {
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, "http://x").pathname;
    const file = p === "/" ? "index.html" : p === "/app.js" || p === "/style.css" ? p.slice(1) : null;
    for (const [k, v] of Object.entries(securityHeaders)) res.setHeader(k, v);
    if (!file) { res.writeHead(404); res.end("404 page not found\n"); return; }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] });
    res.end(fs.readFileSync(path.join(staticDir, file)));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// launch starts Chromium headless with a fresh profile folder and nothing of its own on the
// network; the caller closes the returned context.
export async function launch({ width = 1280, height = 900 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "stavelin-chromium-"));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width, height },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const close = async () => { await ctx.close(); fs.rmSync(profile, { recursive: true, force: true }); };
  return { ctx, close };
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
  }
  set(key, reply) { this.routes[key] = reply; }
  async attach(page) {
    await page.route((u) => new URL(u).pathname.startsWith("/api/"), async (route) => {
      const req = route.request();
      const u = new URL(req.url());
      const p = u.pathname + u.search;
      let body = req.postData();
      try { body = body ? JSON.parse(body) : undefined; } catch { /* plain text */ }
      const call = { method: req.method(), path: p, body, auth: req.headers()["authorization"] };
      this.calls.push(call);
      let reply = this.routes[`${req.method()} ${p}`] ?? this.routes[`${req.method()} ${u.pathname}`];
      if (typeof reply === "function") reply = await reply(call);
      if (reply === undefined) reply = { status: 404, json: { error: "no fixture" } };
      if (reply.abort) return route.abort();
      const status = reply.status || 200;
      if ("text" in reply) return route.fulfill({ status, contentType: "text/plain; charset=utf-8", body: reply.text });
      return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(reply.json ?? null) + "\n" });
    });
  }
  paths(method) { return this.calls.filter((c) => !method || c.method === method).map((c) => `${c.method} ${c.path}`); }
  clear() { this.calls.length = 0; }
}

export function shot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  return page.screenshot({ path: path.join(shotDir, name + ".png"), fullPage: true });
}
