// The stavelin dashboard: a thin client of the JSON API. Every value from the API or the user
// goes into the page as text (textContent, or a DOM property), never as markup, and the page
// uses no inline script or style, so it runs under "default-src 'self'".
"use strict";

const TOKEN = "stavelin_token";
// SERVICE_KINDS stands before this script: the build writes it from the kinds of backing service
// (internal/servicekind), each with the keys its settings fill, by name. Those keys are never
// plain variables of the app; the first one, set, tells that the app has the service.
const SERVICE_NAMES = SERVICE_KINDS.map((k) => k.name);
const SERVICE_KEYS = SERVICE_KINDS.flatMap((k) => k.keys);
const SERVICE_OF = Object.fromEntries(SERVICE_KINDS.map((k) => [k.keys[0], k.name]));
const SECRET_LABELS = {
  cfToken: "Cloudflare DNS token (records + certificates)",
  restic: "restic backup repository (offsite snapshots)",
  s3mirror: "S3 offsite mirror (bucket object copies)",
  garageBackupKey: "S3 backup key (read-only, feeds the mirror)",
};

const S = {
  view: "overview",
  app: null,          // the app whose detail is open
  tab: "overview",    // the detail tab, kept across apps
  logTimer: null,
  logGen: 0,          // bumped whenever the log refresh stops, so a late answer schedules nothing
  filterTimer: null,
  signingIn: false,
  shown: false,       // the signed-in application is on screen
  selected: new Set(),
  types: null,        // server types of the nodes view, when the cloud catalogue answered
  diskGB: 0,
  provPolling: false,
  loading: {},        // per view: loaders still running
  detailBoxes: {},    // the open app's cards that load on their own
};

// ---- small DOM helpers ------------------------------------------------------------------

const $ = (id) => document.getElementById(id);
function show(el) { el.classList.remove("hidden"); }
function hide(el) { el.classList.add("hidden"); }

// h builds an element; strings among the children become text nodes, props are set as DOM
// properties (class, text, on* handlers as listeners), so nothing is ever parsed as markup.
function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "text") el.textContent = String(v);
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "data") for (const [dk, dv] of Object.entries(v)) el.dataset[dk] = String(dv);
    else if (k in el && typeof el[k] !== "function") el[k] = v;
    else el.setAttribute(k, String(v));
  }
  add(el, kids);
  return el;
}
function add(el, kids) {
  for (const k of kids.flat(Infinity)) {
    if (k === null || k === undefined || k === false) continue;
    el.append(k instanceof Node ? k : document.createTextNode(String(k)));
  }
  return el;
}
// fill replaces el's children. When the focus was inside el, it moves to the element of the new
// content that plays the same part (same kind, label and row or card), so a redraw after a
// keyboard action leaves the user where they were instead of at the top of the page.
function fill(el, ...kids) {
  const a = document.activeElement;
  const key = a && a !== el && el.contains(a) ? focusKey(a) : null;
  el.replaceChildren();
  add(el, kids);
  if (key) refocus(el, key);
  return el;
}
const FOCUSABLE = "button, input, select, textarea, a[href], summary";
function labelOf(e) {
  if (!e) return "";
  return (e.getAttribute("aria-label") || e.placeholder || e.title || e.textContent || "").trim().slice(0, 80);
}
function focusKey(el) {
  const ctx = el.parentElement && el.parentElement.closest(".app-card, tr, .row, .card, .detail-head, .tabs, .toggle");
  const where = !ctx ? "" : ctx.dataset.app || labelOf(ctx.querySelector("h3, td, .name, span")) || ctx.className;
  return `${el.tagName}|${labelOf(el)}|${where}`;
}
function refocus(root, key) {
  for (const c of root.querySelectorAll(FOCUSABLE)) {
    if (focusKey(c) === key) { c.focus(); return; }
  }
}
// draw fills a box from a successful answer; failBox marks a box whose answer did not come:
// what it showed from an earlier answer stays (dimmed), and a box that never had an answer
// says so instead of keeping its "loading…" or showing an empty text it cannot know is true.
function draw(box, ...kids) {
  box.classList.remove("stale");
  box.dataset.drawn = "1";
  return fill(box, ...kids);
}
function failBox(box) {
  if (!box) return;
  if (box.dataset.drawn) box.classList.add("stale");
  else fill(box, h("p", { class: "muted" }, "not loaded"));
}
function tag(text, color, title) { return h("span", { class: "tag" + (color ? " " + color : ""), title }, text); }
// cutText shows a long text on one line, cut with an ellipsis; a click, Enter or Space shows it
// whole (and cut again), so the whole text is reachable without a pointer that hovers.
function cutText(text, cls) {
  const el = h("span", { class: "ellipsis " + (cls || ""), title: text, tabIndex: 0, role: "button", "aria-expanded": "false" }, text);
  const flip = (e) => {
    if (e.type === "keydown" && e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    e.stopPropagation();
    el.setAttribute("aria-expanded", String(el.classList.toggle("whole")));
  };
  el.addEventListener("click", flip);
  el.addEventListener("keydown", flip);
  return el;
}
function dot(color) { return h("span", { class: "dot" + (color ? " " + color : "") }); }
function muted(text) { return h("p", { class: "muted" }, text); }
function table(cols, rows) {
  return h("div", { class: "table-wrap" }, h("table", null,
    h("thead", null, h("tr", null, cols.map((c) => h("th", null, c)))),
    h("tbody", null, rows)));
}
function td(...kids) { return h("td", null, kids); }
function btn(text, onclick, cls) { return h("button", { class: cls === undefined ? "small" : cls, type: "button", onclick }, text); }
// act is a button whose action gets the button itself, to show it busy while the action runs.
function act(text, fn, cls) {
  const b = btn(text, () => { if (!isBusy(b)) run(fn(b)); }, cls);
  return b;
}
const enc = encodeURIComponent;

// ---- formats ----------------------------------------------------------------------------

function pad2(n) { return String(n).padStart(2, "0"); }
function fmtUptime(v) { return Number(v || 0).toFixed(2).replace(/\.?0+$/, ""); }
// localDateTime is a time in the browser's zone, medium date and short time, followed by the
// zone's short name, so that it never passes for another zone's time.
function localDateTime(t) {
  const d = t instanceof Date ? t : new Date(t);
  if (isNaN(d)) return String(t || "");
  const zone = new Intl.DateTimeFormat(undefined, { timeZoneName: "short" }).formatToParts(d)
    .find((x) => x.type === "timeZoneName");
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }) + (zone ? " " + zone.value : "");
}
// snapshotTimes rewrites the times of restic's snapshot table (which restic prints in UTC, without
// a zone) in the form of every other time of the page, keeping the columns aligned. A text that
// is not such a table is left as it stands.
function snapshotTimes(text) {
  const lines = String(text || "").split("\n");
  const head = lines.findIndex((l) => /^ID\s+Time\s+\S/.test(l));
  if (head < 0) return text;
  const at = lines[head].indexOf("Time");
  const STAMP = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/;
  const shown = new Map();
  for (const l of lines) {
    const stamp = STAMP.exec(l.slice(at));
    if (stamp && /^[0-9a-f]{8}\s/.test(l)) shown.set(stamp[0], localDateTime(stamp[0].replace(" ", "T") + "Z"));
  }
  if (!shown.size) return text;
  const width = Math.max(19, ...[...shown.values()].map((v) => v.length));
  const grow = " ".repeat(width - 19);
  return lines.map((l, i) => {
    if (i === head) return l.slice(0, at) + "Time".padEnd(width) + l.slice(at + 19);
    if (/^-+$/.test(l)) return l + "-".repeat(width - 19);
    const stamp = STAMP.exec(l.slice(at));
    if (stamp && shown.has(stamp[0])) return l.slice(0, at) + shown.get(stamp[0]).padEnd(width) + l.slice(at + 19);
    // A row's second line (more paths or tags) has blanks under the time.
    if (i > head && l.length > at + 19 && !l.slice(0, at + 19).trim()) return l.slice(0, at + 19) + grow + l.slice(at + 19);
    return l;
  }).join("\n");
}
function utcTime(t) {
  const d = new Date(t);
  if (isNaN(d)) return String(t || "");
  return d.toISOString().replace("T", " ").slice(0, 19);
}
function fmtDuration(s) { return s >= 60 ? `${Math.floor(s / 60)}m${s % 60}s` : `${s}s`; }
function fmtMem(gb) { return Number.isInteger(gb) ? `${gb} GB` : `${Number(gb).toFixed(1)} GB`; }
function fmtSize(bytes) {
  const mb = bytes / 1048576;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}
function euro(x) { return "€" + Number(x || 0).toFixed(2); }
function priceAt(t, loc) {
  if (!t || !t.monthly) return 0;
  if (typeof t.monthly[loc] === "number") return t.monthly[loc];
  const first = Object.values(t.monthly)[0];
  return typeof first === "number" ? first : 0;
}
function num(text) { const v = parseFloat(String(text || "").replace("%", "")); return isNaN(v) ? 0 : v; }
function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }
// andList joins words as a sentence does: "a", "a and b", "a, b and c".
function andList(words) { return words.length < 2 ? words.join("") : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`; }

// ---- failures in words ------------------------------------------------------------------

// What a program says when a look fails is exact but hard to act on: inWords gives its gist in a
// few words, and the page keeps the exact text beside it (a tooltip, a details list). The first
// pattern that matches wins; a text that none matches is kept, cut when it is long.
const WORDS = [
  [/no route to host|network is unreachable/i, "network unreachable"],
  [/timed? ?out|timeout|no answer within|did not answer/i, "no answer in time"],
  [/resolve host|could not resolve|name or service not known|name resolution|no such host/i, "host name not found"],
  [/connection refused|couldn't connect|failed to connect/i, "connection refused"],
  [/permission denied \(publickey|host key verification failed|too many authentication failures/i, "ssh login refused"],
  [/^ssh: |exit status 255$/i, "the node did not answer over ssh"],
  [/certificate|ssl|tls|handshake/i, "TLS or certificate problem"],
  [/cannot connect to the docker daemon|docker daemon is not running/i, "docker not answering"],
  [/connection reset|empty reply|recv failure|send failure/i, "connection dropped"],
  [/no space left/i, "disk full"],
];
function inWords(raw) {
  const t = String(raw || "").trim();
  for (const [re, words] of WORDS) if (re.test(t)) return words;
  return t.length > 80 ? t.slice(0, 79) + "…" : t;
}
// unknownWhy is the reason inside a state "unknown (<why>)", or null for any other state.
function unknownWhy(st) {
  const m = /^unknown \((.*)\)$/s.exec(String(st || ""));
  return m ? m[1] : null;
}
// listUnknown is why a node's container list could not be read (its one row without a name
// says "unknown (<why>)"), or null for a list that was read.
function listUnknown(rows) {
  const row = (rows || []).find((c) => !c.name && unknownWhy(c.status) !== null);
  return row ? unknownWhy(row.status) : null;
}
// unknownListRow is the one table row of a list that could not be read, across cols columns.
function unknownListRow(why, cols) {
  return h("tr", null, h("td", { colSpan: cols, class: "amber-text", title: why }, `containers unknown · ${inWords(why)}`));
}

// ---- requests ---------------------------------------------------------------------------

// The text of a request the browser could not make at all: the daemon is stopped, restarting
// or out of reach. The browser's own wording ("Failed to fetch") names no cause.
const UNREACHABLE = "cannot reach the stavelin api";

// api sends a request with the bearer token; a 401 signs out (except while signing in) and
// fails with "unauthorized"; a request that cannot be made fails with UNREACHABLE; every other
// answer goes back to the caller.
async function api(path, opts = {}) {
  const headers = Object.assign({}, opts.headers || {});
  headers.Authorization = "Bearer " + (localStorage.getItem(TOKEN) || "");
  const init = Object.assign({}, opts, { headers });
  if ("json" in opts) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.json);
    delete init.json;
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new Error(UNREACHABLE);
  }
  if (res.status === 401) {
    if (!S.signingIn) logout();
    throw new Error("unauthorized");
  }
  return res;
}
const post = (path, body) => api(path, { method: "POST", json: body === undefined ? {} : body });
const del = (path) => api(path, { method: "DELETE" });

// getJSON and getText never throw but for "unauthorized". Their result is { ok, data } for a
// successful answer (getText: data is the text, also as text), else { ok: false, err, missing }
// with the API's error text (or UNREACHABLE) and whether the answer was a 404, which some routes
// give for "nothing yet". With missingIsEmpty a 404 reads as a successful empty text.
// prefetched holds an answer already asked for (the start's app list), taken by the first
// getJSON of its path.
const prefetched = new Map();
async function getJSON(path) {
  const early = prefetched.get(path);
  if (early) {
    prefetched.delete(path);
    return early;
  }
  return get(path, async (res) => res.json());
}
async function getText(path, { missingIsEmpty = false } = {}) {
  const r = await get(path, async (res) => res.text());
  if (!r.ok && r.missing && missingIsEmpty) return { ok: true, data: "", text: "", res: r.res };
  if (r.ok) r.text = r.data;
  else r.text = "";
  return r;
}
async function get(path, read) {
  let res = null;
  try {
    res = await api(path);
    if (!res.ok) return { ok: false, res, missing: res.status === 404, err: await errorText(res) };
    return { ok: true, data: await read(res), res };
  } catch (e) {
    if (e.message === "unauthorized") throw e;
    // A body cut off half-way is as much a lost connection as a request never made; a body
    // that is no JSON is an answer this page cannot read.
    const err = !res || e instanceof TypeError ? UNREACHABLE : `unreadable answer (${res.status})`;
    return { ok: false, res, missing: false, err };
  }
}
async function errorText(res) {
  let msg = `request failed (${res ? res.status : 0})`;
  try {
    const j = await res.json();
    if (j && typeof j.error === "string" && j.error) msg = j.error;
  } catch { /* not JSON: the status text above stands */ }
  return msg;
}

// ---- failed loads and loading -------------------------------------------------------------

// problems holds, per view, what failed in its last loads (by request), shown in the view's
// alert line until the same request answers again; the view meanwhile keeps what it showed.
// Each failure names what could not be loaded, and its reason in words; the exact reasons are
// listed under the line's "details".
const problems = new Map();
// WHAT names what each request of the loaders brings.
const WHAT = {
  apps: "app list", status: "status", nodesStatus: "node status", config: "settings", coverage: "backup coverage",
  backupLog: "backup log", probe: "app probes", domains: "domain list", certs: "certificates", nodes: "node list",
  reboot: "reboot list", keys: "key list", audit: "activity log", metrics: "metrics", uptime: "uptime summary",
  dumps: "dump list", scratch: "scratch databases",
};
// problem records the outcome of one request of a view's loader and returns whether it worked;
// what names what the request brings (WHAT[key] by default).
function problem(view, key, r, what) {
  let m = problems.get(view);
  if (!m) problems.set(view, (m = new Map()));
  const failed = r && !r.ok;
  if (failed) m.set(key, { what: what || WHAT[key] || key, err: r.err || "request failed" }); else m.delete(key);
  showProblems(view);
  return !failed;
}
function clearProblems(view, prefix) {
  const m = problems.get(view);
  if (!m) return;
  for (const k of [...m.keys()]) if (k.startsWith(prefix)) m.delete(k);
  showProblems(view);
}
function showProblems(view) {
  const box = $("err-" + view);
  if (!box) return;
  const lines = [], exact = [];
  for (const { what, err } of (problems.get(view) || new Map()).values()) {
    // A daemon out of reach fails every request alike: it is said once, as it stands.
    const line = err === UNREACHABLE ? err : `${what}: ${inWords(err)}`;
    if (!lines.includes(line)) lines.push(line);
    if (err !== UNREACHABLE && inWords(err) !== err && !exact.includes(`${what}: ${err}`)) exact.push(`${what}: ${err}`);
  }
  box.querySelector(".msg").textContent = lines.join(" · ");
  whyList(box, exact, box.querySelector("button"));
  (lines.length ? show : hide)(box);
}
// whyList shows the exact reasons under a "details" toggle inside box (before the element
// before, when given), and hides it when there are none.
function whyList(box, exact, before) {
  let why = box.querySelector(":scope > details.why");
  if (!why) {
    why = h("details", { class: "why" }, h("summary", null, "details"), h("pre", { class: "why-text" }));
    box.insertBefore(why, before || null);
  }
  why.querySelector("pre").textContent = exact.join("\n");
  (exact.length ? show : hide)(why);
}

// part waits for a loader's requests (name -> promise), records each outcome and calls draw
// with their data when all worked; otherwise it marks box as not (freshly) loaded and gives null.
async function part(view, box, reqs, drawFn) {
  const names = Object.keys(reqs);
  const rs = await Promise.all(Object.values(reqs));
  let ok = true;
  names.forEach((n, i) => { if (!problem(view, n, rs[i])) ok = false; });
  if (!ok) { failBox(box); return null; }
  return drawFn(...rs.map((r) => r.data));
}

// track runs a loader of a view with the view marked as loading until it ends.
function track(view, p) {
  const sec = $("view-" + view);
  S.loading[view] = (S.loading[view] || 0) + 1;
  sec.classList.add("loading");
  sec.setAttribute("aria-busy", "true");
  run(Promise.resolve(p).finally(() => {
    if (--S.loading[view] > 0) return;
    S.loading[view] = 0;
    sec.classList.remove("loading");
    sec.removeAttribute("aria-busy");
  }));
}

function logout() {
  localStorage.removeItem(TOKEN);
  location.reload();
}

// ---- notifications, busy buttons, the dialog, sparklines ----------------------------------

function toast(message, kind = "info", duration = 4500) {
  const el = h("div", { class: "toast" + (kind === "ok" || kind === "err" ? " " + kind : "") }, message);
  $("toasts").append(el);
  setTimeout(() => {
    el.classList.add("fade");
    setTimeout(() => el.remove(), 250);
  }, duration);
}
async function errToast(res) { toast(await errorText(res), "err"); }

// during runs an action with its button marked busy: the button shows that its action runs
// and refuses a second start, yet keeps the focus (a disabled button would drop it), so a
// keyboard user stays in place. A thrown error becomes a notification.
function isBusy(b) { return b.disabled || b.getAttribute("aria-disabled") === "true"; }
async function during(button, action) {
  if (button) {
    if (isBusy(button)) return;
    button.setAttribute("aria-disabled", "true");
    button.setAttribute("aria-busy", "true");
    button.classList.add("busy");
  }
  try {
    await action();
  } catch (e) {
    if (!e || e.message !== "unauthorized") toast((e && e.message) || "request failed", "err");
  } finally {
    if (button) {
      button.removeAttribute("aria-disabled");
      button.removeAttribute("aria-busy");
      button.classList.remove("busy");
    }
  }
}

// busy wraps a click or submit handler: no default action (a form never submits by itself), no
// second run while the first is under way, the button busy meanwhile.
function busy(button, handler) {
  return (ev) => {
    if (ev && ev.preventDefault) ev.preventDefault();
    return during(button, () => handler(ev));
  };
}

// modal shows the shared dialog and resolves with the answer: null for cancel, true for a
// plain confirm, the trimmed input or the chosen value, or [value, checked] with a checkbox.
// While it is open the page behind it is inert and Tab cycles through the dialog's own
// controls; when it closes the focus goes back to where it was.
function modal(o) {
  return new Promise((resolve) => {
    const root = $("modal");
    const opener = document.activeElement;
    let input = null, select = null, check = null, checkText = null;
    const title = h("h3", { id: "modal-title" }, o.title || "");
    const dlg = h("div", { class: "dialog", role: o.danger ? "alertdialog" : "dialog", "aria-modal": "true", "aria-labelledby": "modal-title" }, title);
    if (o.body !== undefined && o.body !== null) {
      dlg.append(o.pre ? h("pre", { class: "log" }, o.body) : h("p", null, o.body));
    }
    if (o.input) { input = h("input", { placeholder: o.input, autocomplete: "off", "aria-label": o.input }); dlg.append(input); }
    if (o.select) {
      select = h("select", { "aria-label": o.title || "choice" }, o.select.map(([v, l]) => h("option", { value: v }, l)));
      dlg.append(select);
    }
    if (o.check) {
      check = h("input", { type: "checkbox" });
      check.checked = !!o.check.value;
      checkText = h("span", null, o.check.label || "");
      dlg.append(h("label", { class: "check" }, check, checkText));
    }
    const ctl = { setCheckLabel: (t) => { if (checkText) checkText.textContent = t; } };
    const confirm = h("button", { type: "button", class: o.danger ? "danger" : "primary" }, o.confirm || "confirm");
    const cancel = o.noCancel ? null : h("button", { type: "button", onclick: () => done(null) }, "cancel");
    dlg.append(h("div", { class: "buttons" }, cancel, confirm));

    const trap = (e) => {
      const items = [...dlg.querySelectorAll(FOCUSABLE)].filter((x) => !x.disabled && x.getClientRects().length);
      if (!items.length) return;
      const i = items.indexOf(document.activeElement);
      let next = null;
      if (i < 0) next = e.shiftKey ? items[items.length - 1] : items[0];
      else if (e.shiftKey && i === 0) next = items[items.length - 1];
      else if (!e.shiftKey && i === items.length - 1) next = items[0];
      if (next) { e.preventDefault(); next.focus(); }
    };
    const onKey = (e) => {
      if (e.key === "Escape") { e.preventDefault(); done(null); }
      else if (e.key === "Enter" && input && document.activeElement === input) { e.preventDefault(); answer(); }
      else if (e.key === "Tab") trap(e);
    };
    const onBackdrop = (e) => { if (e.target === root) done(null); };
    function done(v) {
      document.removeEventListener("keydown", onKey, true);
      root.removeEventListener("click", onBackdrop);
      root.replaceChildren();
      hide(root);
      $("app").inert = false;
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
      resolve(v);
    }
    function answer() {
      let v = true;
      if (input) { v = input.value.trim(); if (!v) return done(null); }
      else if (select) v = select.value;
      if (check) v = [v, check.checked];
      done(v);
    }
    confirm.addEventListener("click", answer);
    document.addEventListener("keydown", onKey, true);
    root.addEventListener("click", onBackdrop);
    fill(root, dlg);
    show(root);
    $("app").inert = true;
    if (select && o.onSelect) {
      select.addEventListener("change", () => o.onSelect(select.value, ctl));
      o.onSelect(select.value, ctl);
    }
    // A dangerous confirmation starts on "cancel": one stray Enter must not delete anything.
    (input || select || (o.danger && cancel) || confirm).focus();
  });
}

function sparkline(values) {
  if (!values || values.length < 2) return h("span", { class: "muted" }, "—");
  const NS = "http://www.w3.org/2000/svg";
  const max = Math.max(1, ...values);
  const n = values.length;
  const pts = values.map((v, i) => `${(i / (n - 1) * 110).toFixed(2)},${(24 - v / max * 22 - 1).toFixed(2)}`);
  const svg = document.createElementNS(NS, "svg");
  svg.setAttribute("class", "spark");
  svg.setAttribute("width", "110");
  svg.setAttribute("height", "24");
  svg.setAttribute("viewBox", "0 0 110 24");
  const line = document.createElementNS(NS, "polyline");
  line.setAttribute("points", pts.join(" "));
  line.setAttribute("fill", "none");
  line.setAttribute("stroke", "#5393f8");
  line.setAttribute("stroke-width", "1.5");
  svg.append(line);
  return svg;
}

function dayBars(days) {
  return h("span", { class: "bars" }, (days || []).map((d) => {
    if (!d.probes) return h("span", { class: "bar", title: `${d.day}: no data` });
    const c = d.uptime >= 99.9 ? "green" : d.uptime >= 95 ? "amber" : "red";
    return h("span", { class: "bar " + c, title: `${d.day}: ${Number(d.uptime).toFixed(1)}% (${d.probes} probes)` });
  }));
}

// ---- start, sign-in, navigation ---------------------------------------------------------

function showLogin(error) {
  S.shown = false;
  hide($("app"));
  show($("login"));
  $("login-error").textContent = error || "";
  $("login-token").focus();
}

// showShell shows the application with one view marked, before any of its data has come.
function showShell(view) {
  hide($("login"));
  show($("app"));
  markView(view);
}

function enterApp() {
  hide($("login"));
  show($("app"));
  S.shown = true;
  nav("overview");
}

const loaders = {
  overview: () => loadOverview(),
  apps: () => loadApps(),
  domains: () => loadDomains(),
  nodes: () => loadNodes(),
  keys: () => loadKeys(),
  backup: () => loadBackup(),
  config: () => loadConfig(),
  status: () => loadStatus(),
  activity: () => loadActivity(),
};

// run calls a loader and swallows what it throws: a 401 has signed out already, and a loader
// that fails keeps what the view showed.
function run(p) { Promise.resolve(p).catch((e) => { if (e && e.message !== "unauthorized") console.warn(e); }); }

function markView(view) {
  for (const b of document.querySelectorAll(".nav[data-view]")) {
    b.classList.toggle("active", b.dataset.view === view);
    if (b.dataset.view === view) b.setAttribute("aria-current", "page"); else b.removeAttribute("aria-current");
  }
  for (const s of document.querySelectorAll(".view")) hide(s);
  show($("view-" + view));
  S.view = view;
}

function nav(view) {
  stopLogTimer();
  clearTimeout(S.filterTimer);
  markView(view);
  track(view, loaders[view]());
}

// later runs a reload once after a pause, and only when its view is still the one shown.
function later(view, ms, fn) { setTimeout(() => { if (S.view === view && S.shown) track(view, fn()); }, ms); }

async function start() {
  wire();
  // A sign-in link carries the token in the fragment, which never reaches a server, a proxy or
  // a referrer; it is taken out of the address at once. A token in the query string has
  // already travelled in the clear to every log on the way: it is dropped, not used.
  const frag = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  const query = new URLSearchParams(location.search).has("token");
  if (frag || query) {
    if (frag) localStorage.setItem(TOKEN, decodeURIComponent(frag[1]));
    history.replaceState(null, "", location.pathname);
  }
  if (!localStorage.getItem(TOKEN)) return showLogin();
  // The shell and the overview's loading state show at once: the app list, which decides
  // whether the token holds, can take seconds with many apps. Its answer is the overview's too.
  const first = getJSON("/api/apps");
  showShell("overview");
  track("overview", first.catch(() => {}));
  let r;
  try {
    r = await first;
  } catch {
    return;  // unauthorized: signed out already
  }
  if (r.ok) {
    prefetched.set("/api/apps", Promise.resolve(r));
    enterApp();
  } else {
    showLogin(r.res ? r.err : UNREACHABLE);
  }
}

function wire() {
  $("login-form").addEventListener("submit", busy($("login-btn"), async () => {
    localStorage.setItem(TOKEN, $("login-token").value.trim());
    S.signingIn = true;
    let res = null, why = "invalid token";
    try {
      res = await api("/api/apps");
    } catch (e) {
      if (e.message === UNREACHABLE) why = UNREACHABLE;
    } finally { S.signingIn = false; }
    if (res && res.ok) {
      $("login-error").textContent = "";
      $("login-token").value = "";
      enterApp();
    } else {
      // A refused token reads "invalid token"; a daemon that cannot be reached, or that fails
      // for another reason, says so instead of blaming the token.
      if (res && res.status !== 401) why = await errorText(res);
      localStorage.removeItem(TOKEN);
      $("login-error").textContent = why;
    }
  }));
  for (const b of document.querySelectorAll(".nav[data-view]")) b.addEventListener("click", () => nav(b.dataset.view));
  $("logout").addEventListener("click", logout);
  setInterval(() => {
    if (document.visibilityState !== "visible" || !S.shown) return;
    if (S.view === "overview") track("overview", loadOverview());
    else if (S.view === "status") track("status", loadStatus());
  }, 30000);
  // Each view's alert line offers to load the view again at once.
  for (const b of document.querySelectorAll(".load-error button")) b.addEventListener("click", () => nav(S.view));
  $("act-filter").addEventListener("input", () => {
    clearTimeout(S.filterTimer);
    S.filterTimer = setTimeout(() => track("activity", loadActivity()), 250);
  });
  wireApps();
  wireNodes();
  wireKeys();
  wireBackup();
  wireConfig();
  $("domains-check").addEventListener("click", busy($("domains-check"), checkDomains));
}

// ---- overview ---------------------------------------------------------------------------

function stat(value, text) { return h("div", { class: "stat" }, h("div", { class: "value" }, value), h("div", { class: "label" }, text)); }
// statusRow is one row of the overview's cards: a dot, the name, and its state ("running",
// "down", or another word) with the detail after " · "; title holds the exact reason.
function statusRow(state, name, detail, title) {
  const color = state === "running" ? "green" : state === "unknown" ? "amber" : "";
  return h("div", { class: "row" }, dot(color), h("span", { class: "grow" }, name),
    h("span", { class: "sub", title }, state + (detail ? " · " + detail : "")));
}
// An issue of the health strip: its text, and the exact reason behind it when there is one.
function issue(text, raw) { return { text, raw }; }

// tlsOn is the ingress's own rule: HTTPS with Let's Encrypt needs both an ACME e-mail and a
// stored Cloudflare token (for the DNS challenge); without them only installed certificates
// give an app https.
function tlsOn(config) { return !!(config && config.acmeEmail && config.secrets && config.secrets.cfToken); }
function cfTokenStored(config) { return !!(config && config.secrets && config.secrets.cfToken); }

// statusColor: running green, deploying amber, never deployed grey, a stopped or dead container
// red, and any other state (restarting, paused, unknown, …) amber.
function statusColor(st) {
  if (st === "running") return "green";
  if (!st || st === "not deployed") return "";
  if (st === "exited" || st === "dead") return "red";
  return "amber";
}

// A failed probe in words: the failed hosts, then the gist of the error or the HTTP status;
// probeReason is the same with the error as it came.
function probeWhy(p) { return p.error || (p.status ? `http ${p.status}` : "unreachable"); }
function probeWords(p) { return p.error ? inWords(p.error) : probeWhy(p); }
function probeReason(p) {
  return p.failedHosts && p.failedHosts.length ? `${p.failedHosts.join(", ")}: ${probeWhy(p)}` : probeWhy(p);
}
function probeShort(p) {
  return p.failedHosts && p.failedHosts.length ? `${p.failedHosts.join(", ")}: ${probeWords(p)}` : probeWords(p);
}

function coverageIssues(cov) {
  const issues = [];
  for (const c of cov || []) {
    if (!c.dump) issues.push(issue(`backup gap: ${c.app} has postgres but NO dump`));
    else if (!c.fresh) issues.push(issue(`backup gap: ${c.app}'s dump is ${Math.round(c.ageHours)}h old`));
  }
  return issues;
}

// drawServices lists the control node's infrastructure and the data services. A service that
// was never provisioned is shown as such and is no issue; one whose host could not say how it
// is, is unknown, with the reason; any other state but running is down.
function drawServices(status, config) {
  const issues = [];
  const containers = status.containers || [];
  const ingress = tlsOn(config) ? `routes all app traffic on ${config.httpsPort || 443}`
    : `routes app traffic on ${config.httpPort || 80} · no Let's Encrypt without an ACME e-mail and a Cloudflare token`;
  const infra = [["stavelin-traefik", "ingress", ingress],
    ["stavelin-registry", "registry", "images for multi-node deploys"],
    ["stavelin-socket-proxy", "docker api", "read-only docker access for traefik"]];
  const rows = [];
  // A list that could not be read says nothing of what runs: its containers are unknown, which
  // is one issue, never each of them down.
  const why = listUnknown(containers) ?? (status.docker === false ? "docker did not answer" : null);
  if (why !== null) issues.push(issue(`control node containers unknown (${inWords(why)})`, why));
  for (const [name, text, detail] of infra) {
    if (why !== null) {
      rows.push(statusRow("unknown", text, inWords(why), why));
      continue;
    }
    const c = containers.find((x) => x.name === name);
    const up = !!c && String(c.status || "").startsWith("Up");
    if (!up) issues.push(issue(`${text} down`, c ? c.status : null));
    rows.push(statusRow(up ? "running" : "down", text, detail));
  }
  for (const s of status.dataServices || []) {
    const st = s.status || "";
    const where = "on " + s.node;
    const why = unknownWhy(st);
    if (st === "running") {
      rows.push(statusRow("running", s.name, where));
    } else if (st === "not provisioned") {
      rows.push(statusRow("not provisioned", s.name, where));
    } else if (why !== null) {
      issues.push(issue(`${s.name} unknown (${inWords(why)})`, why));
      rows.push(statusRow("unknown", s.name, `${where} · ${inWords(why)}`, why));
    } else {
      issues.push(issue(`${s.name} down`, st || null));
      rows.push(statusRow("down", s.name, st ? `${where} · ${st}` : where));
    }
  }
  draw($("ov-services"), rows);
  return issues;
}

// appIssues names every app whose container is not running (stopped, dead, or a state the
// engine could not give), then every other app whose probe failed, with the reason in words.
function appIssues(apps, probes) {
  const issues = [];
  const named = new Set();
  for (const a of apps || []) {
    const st = a.status || "";
    if (!st || st === "running" || st === "deploying" || st === "not deployed") continue;
    const why = unknownWhy(st);
    issues.push(why === null ? issue(`app ${a.name} ${st}`) : issue(`app ${a.name} unknown (${inWords(why)})`, why));
    named.add(a.name);
  }
  for (const [name, p] of Object.entries(probes || {})) {
    if (!p || p.ok || named.has(name)) continue;
    issues.push(issue(`app ${name} unhealthy (${probeShort(p)})`, p.error ? probeReason(p) : null));
  }
  return issues;
}

// diskKnown tells whether a node said how full its disk is (an unreachable one says nothing).
function diskKnown(pct, avail) { return typeof pct === "number" && !!avail; }

function drawNodes(nstat) {
  const issues = [];
  const rows = (nstat.nodes || []).map((s) => {
    const name = (s.node && s.node.name) || "";
    const healthy = s.reachable && s.docker;
    if (!healthy) issues.push(issue(`node ${name} unhealthy`, s.error || null));
    else if (s.diskPct >= 85) issues.push(issue(`node ${name} disk ${s.diskPct}% full`));
    const apps = s.apps && s.apps.length ? " · apps: " + s.apps.join(", ") : "";
    const disk = diskKnown(s.diskPct, s.diskAvail) ? `disk ${s.diskPct}%` : "disk unknown";
    return h("div", { class: "row" }, dot(healthy ? "green" : "red"), h("span", { class: "grow" }, name),
      h("span", { class: "sub" }, healthy ? `${(s.node && s.node.address) || ""} · ${disk}${apps}` : "unreachable" + (s.error ? " · " + s.error : "")));
  });
  draw($("ov-nodes"), rows.length ? rows : muted("single node — apps deploy to the control node"));
  if (nstat.controlDisk && nstat.controlDisk.pct >= 85) issues.push(issue(`control node disk ${nstat.controlDisk.pct}% full`));
  return issues;
}

function drawBackupCard(text, config) {
  const hour = typeof config.backupHour === "number" ? config.backupHour : 3;
  const next = hour < 0 ? " · scheduled backups off" : ` · next run ${pad2(hour)}:00`;
  const lines = (text || "").split("\n");
  const failed = lines.filter((l) => l.includes("FAILED")).pop();
  if (failed !== undefined) {
    draw($("ov-backup"), h("div", { class: "row" }, tag("failed", "red"), h("span", { class: "grow mono" }, failed + next)));
    return [issue("last backup failed")];
  }
  if ((text || "").trim()) {
    const done = lines.filter((l) => l.includes("backup: done")).pop() || "";
    const counts = [...text.matchAll(/(\d+) snapshots?\b/g)];
    const count = counts.length ? " · " + counts[counts.length - 1][0] : "";
    draw($("ov-backup"), h("div", { class: "row" }, tag("ok", "green"), h("span", { class: "grow mono" }, done + count + next)));
  } else {
    draw($("ov-backup"), muted(`no backup run yet${next} — or run one from the backup page`));
  }
  return [];
}

// advisory waits for an answer that the health strip can do without (the backup log, the
// probes, the coverage): it gives the data, or, when the answer did not come, no data (which
// counts as empty) and one issue that says what is unknown and why. The alert line names it too.
async function advisory(view, key, req) {
  const r = await req;
  if (problem(view, key, r)) return { data: r.data, issues: [] };
  const words = inWords(r.err);
  return { data: null, issues: [issue(`${WHAT[key]} unknown (${words})`, words === r.err ? null : r.err)] };
}

// loadOverview draws each card as soon as its own answers are in; the health strip waits for
// all of them, and says nothing reassuring while one it needs is missing.
async function loadOverview() {
  const v = "overview";
  const apps = getJSON("/api/apps"), st = getJSON("/api/status"), ns = getJSON("/api/nodes/status"),
    blog = getText("/api/backup/log", { missingIsEmpty: true }), cfg = getJSON("/api/config"),
    probe = getJSON("/api/probe"), cov = getJSON("/api/backup/coverage");
  // The fleet cost is advisory (the cloud catalogue needs a token and the internet); it is
  // added to the statistics when it comes and never holds anything up.
  const cost = Promise.all([getJSON("/api/nodes"), getJSON("/api/nodes/types")]);

  const stats = part(v, $("ov-stats"), { apps, status: st, nodesStatus: ns, config: cfg }, (list, status, nstat, config) => {
    const work = (list || []).filter((a) => !a.system);
    const nodes = (nstat && nstat.nodes) || [];
    draw($("ov-stats"),
      stat(`${work.filter((a) => a.status === "running").length}/${work.length}`, "apps running"),
      stat(`${nodes.filter((s) => s.reachable && s.docker).length}/${nodes.length}`, "nodes healthy"),
      stat((status && status.appsDomain) || (config && config.appsDomain) || "—", "apps domain"));
    return true;
  });
  const coverage = advisory(v, "coverage", cov), probes = advisory(v, "probe", probe), backupLog = advisory(v, "backupLog", blog);
  const issues = await Promise.all([
    coverage.then((c) => [...c.issues, ...coverageIssues(c.data)]),
    part(v, $("ov-services"), { status: st, config: cfg }, (s, c) => drawServices(s || {}, c || {})),
    part(v, null, { apps }, async (list) => {
      const pr = await probes;
      return [...appIssues(list, pr.data), ...pr.issues];
    }),
    part(v, $("ov-nodes"), { nodesStatus: ns }, (n) => drawNodes(n || {})),
    part(v, $("ov-backup"), { config: cfg }, async (c) => {
      const b = await backupLog;
      if (b.issues.length) { failBox($("ov-backup")); return b.issues; }
      return drawBackupCard(b.data, c || {});
    }),
  ]);
  // Each advisory answer is recorded, also where a part that waits for it stopped early.
  await Promise.all([probes, backupLog]);

  const strip = $("ov-health");
  if (issues.some((x) => x === null)) {
    failBox(strip);
  } else {
    // Each issue is a short text that says what and where; the exact reasons as the looks gave
    // them are listed under the strip's "details".
    const all = issues.flat();
    strip.className = "health " + (all.length ? "warn" : "ok");
    draw(strip, all.length ? [`${plural(all.length, "issue", "issues")}: `,
      all.map((x, i) => [i ? h("span", { class: "sep" }, " · ") : "", h("span", { class: "issue" }, x.text)])] : "all systems operational");
    whyList($("ov-health-why"), all.filter((x) => x.raw).map((x) => `${x.text}: ${x.raw}`));
  }

  const [nodes, types] = await cost;
  if (!(await stats) || !nodes.ok || !types.ok) return;
  const list = (types.data && types.data.types) || [];
  const sum = (nodes.data || []).reduce((total, n) => total + priceAt(list.find((t) => t.name === n.type), "fsn1"), 0);
  // Two loads may overlap (the refresh and a click); the later cost replaces the earlier one.
  for (const c of $("ov-stats").querySelectorAll(".cost")) c.remove();
  const c = stat(`${euro(sum)}/mo`, "fleet cost (est. net)");
  c.classList.add("cost");
  $("ov-stats").append(c);
}

// ---- status -----------------------------------------------------------------------------

async function loadStatus() {
  const v = "status";
  const st = getJSON("/api/status"), met = getJSON("/api/metrics"), up = getJSON("/api/uptime/summary");
  const uptime = part(v, $("st-uptime"), { uptime: up }, (summary) => {
    draw($("st-uptime"), summary && summary.length ? table(["app", "now", "uptime", "30 days", "avg", "since"], summary.map((a) => {
      const u = Number(a.uptime || 0);
      return h("tr", null, td(a.app), td(a.up ? tag("up", "green") : tag("down", "red")),
        h("td", { class: "num " + (u >= 99.9 ? "green-text" : u >= 99 ? "" : "red-text") }, fmtUptime(u) + "%"),
        td(dayBars(a.days)), h("td", { class: "num" }, `${a.avgMs || 0}ms`), td(a.since || ""));
    })) : muted("collecting — the daemon records a probe per app every minute"));
  });
  // The containers need the status answer; without metrics they are drawn without trends.
  const containers = part(v, $("st-containers"), { status: st }, async (data) => {
    const m = await met;
    problem(v, "metrics", m);
    const status = data || {};
    const samples = ((m.ok && m.data) || []).filter((s) => !s.node);
    const why = listUnknown(status.containers);
    draw($("st-containers"), table(["name", "status", "cpu", "memory", "cpu trend", "image"], why !== null ? unknownListRow(why, 6) : (status.containers || []).map((c) => {
      const cpu = samples.map((s) => s.containers && s.containers[c.name]).filter(Boolean).map((k) => num(k.cpu));
      return h("tr", null, h("td", { class: "mono" }, c.name),
        h("td", { class: String(c.status || "").startsWith("Up") ? "green-text" : "" }, c.status || ""),
        h("td", { class: "num" }, c.cpu || "—"), h("td", { class: "num" }, c.mem || "—"), td(m.ok ? sparkline(cpu) : "—"),
        h("td", { class: "mono sub" }, c.image || ""));
    })));
    const fleet = status.fleet || [];
    if (fleet.length) {
      $("st-datanode-title").textContent = (status.dataServices && status.dataServices[0] && status.dataServices[0].node) || "data node";
      const fleetWhy = listUnknown(fleet);
      draw($("st-fleet"), table(["name", "status", "image"], fleetWhy !== null ? unknownListRow(fleetWhy, 3) : fleet.map((c) =>
        h("tr", null, h("td", { class: "mono" }, c.name || ""), td(c.status || ""), h("td", { class: "mono sub" }, c.image || "")))));
      show($("st-datanode"));
    } else {
      hide($("st-datanode"));
    }
  });
  await Promise.all([uptime, containers]);
}

// ---- activity ---------------------------------------------------------------------------

async function loadActivity() {
  const r = await getJSON("/api/audit");
  if (!problem("activity", "audit", r)) return failBox($("act-body"));
  const all = r.data || [];
  const q = $("act-filter").value.trim().toLowerCase();
  const shown = all.filter((e) => !q || [e.source, e.action, e.detail || ""].join(" ").toLowerCase().includes(q));
  if (!shown.length) return draw($("act-body"), muted(all.length ? "no entries match the filter" : "nothing recorded yet"));
  draw($("act-body"), table(["time (UTC)", "source", "action", "result"], shown.map((e) => {
    const s = e.status;
    const ok = s === 0 || (s >= 200 && s <= 399);
    return h("tr", null, h("td", { class: "mono" }, utcTime(e.time)), td(e.source),
      td(h("span", { class: "mono" }, e.action), e.detail ? h("div", { class: "sub" }, e.detail) : null),
      td(tag(s === 0 ? "ok" : s === 1 ? "failed" : String(s), ok ? "green" : "red")));
  })));
}

// ---- config -----------------------------------------------------------------------------

async function loadConfig() {
  const [cfg, nodes] = await Promise.all([getJSON("/api/config"), getJSON("/api/nodes")]);
  // Both are needed: a form filled without the node list would save the default node away.
  const ok = [problem("config", "config", cfg), problem("config", "nodes", nodes)].every(Boolean);
  if (!ok) return failBox($("cfg-secrets"));
  const c = cfg.data || {};
  $("cfg-domain").value = c.appsDomain || "";
  $("cfg-email").value = c.acmeEmail || "";
  $("cfg-hour").value = typeof c.backupHour === "number" ? c.backupHour : 3;
  const opts = [h("option", { value: "" }, "control node (stavelin default)")];
  for (const n of (nodes.ok && nodes.data) || []) if (n.name !== "control") opts.push(h("option", { value: n.name }, n.name));
  fill($("cfg-node"), opts);
  $("cfg-node").value = c.defaultNode || "";
  // Saving is offered only once the form holds the stored settings.
  $("cfg-btn").disabled = false;
  draw($("cfg-secrets"), Object.entries(c.secrets || {}).map(([k, set]) =>
    tag(`${SECRET_LABELS[k] || k}: ${set ? "set" : "not set"}`, set ? "green" : "")));
}

function wireConfig() {
  $("config-form").addEventListener("submit", busy($("cfg-btn"), async () => {
    const res = await post("/api/config", {
      appsDomain: $("cfg-domain").value.trim(),
      acmeEmail: $("cfg-email").value.trim(),
      backupHour: parseInt($("cfg-hour").value, 10),
      defaultNode: $("cfg-node").value,
    });
    if (res.ok) toast("saved — restart the daemon to apply", "ok", 6000); else await errToast(res);
  }));
}

// ---- apps list --------------------------------------------------------------------------

function updateStackBar() {
  const n = S.selected.size;
  $("stack-count").textContent = `${n} selected`;
  (n ? show : hide)($("stack-bar"));
}

async function loadApps() {
  const r = await getJSON("/api/apps");
  if (!problem("apps", "apps", r)) {
    failBox($("apps-list"));
    $("apps-empty").classList.add("stale");
    return;
  }
  S.selected.clear();
  updateStackBar();
  $("apps-empty").classList.remove("stale");
  const apps = r.data || [];
  const list = $("apps-list");
  if (!S.app) { show($("apps-list-part")); hide($("app-detail")); }
  $("apps-empty-cmd").textContent = `git remote add stavelin ssh://git@${location.hostname}:2222/<name>.git`;
  (apps.length ? hide : show)($("apps-empty"));

  const tags = new Map();
  const card = (a, indent) => {
    const check = h("input", { type: "checkbox", "aria-label": `select ${a.name}`, onclick: (e) => {
      e.stopPropagation();
      if (check.checked) S.selected.add(a.name); else S.selected.delete(a.name);
      updateStackBar();
    } });
    const probeTag = h("span", { class: "tag long hidden" });
    tags.set(a.name, probeTag);
    const st = a.status || "";
    const sub = a.system ? "internal stavelin service (not a workload)" : (a.url || "") + (a.node ? " · " + a.node : "");
    // The name is the card's button (a click anywhere on the card opens the app as well), so
    // the app opens from the keyboard too.
    return h("div", { class: "app-card" + (indent ? " indent" : ""), data: { app: a.name }, onclick: () => track("apps", openApp(a.name)) },
      check, dot(statusColor(st)),
      h("div", { class: "grow" },
        h("div", null, h("button", { type: "button", class: "name" }, a.name), " ", a.system ? tag("stavelin", "blue") : null),
        h("div", { class: "sub" }, sub),
        // The newest build log is no deploy of an app that has none: its push was rejected, or
        // its run has not ended. Whether it has one, only an engine that answered can tell.
        a.lastDeploy && st !== "not deployed" && unknownWhy(st) === null ? h("div", { class: "sub" }, "last deploy " + localDateTime(a.lastDeploy)) : null,
        a.domains && a.domains.length ? h("div", { class: "sub" }, a.domains.join(", ")) : null),
      h("div", { class: "right" }, (a.services || []).map((s) => tag(s, "blue")),
        tag(st || "unknown", statusColor(st)), probeTag));
  };
  const rows = [];
  const stacks = new Map();
  for (const a of apps) if (a.stack) { if (!stacks.has(a.stack)) stacks.set(a.stack, []); stacks.get(a.stack).push(a); }
  for (const name of [...stacks.keys()].sort()) {
    const members = stacks.get(name);
    const running = members.filter((a) => a.status === "running").length;
    rows.push(h("div", { class: "stack-head" }, dot(running === members.length ? "green" : "amber"),
      h("span", { class: "name" }, name), h("span", { class: "sub" }, `${running}/${members.length} running`)));
    for (const a of members) rows.push(card(a, true));
  }
  for (const a of apps) if (!a.stack) rows.push(card(a, false));
  draw(list, rows);

  if (S.app) track("apps", openApp(S.app));

  // The probe tags are advisory: without an answer they stay hidden, and the alert line says why.
  const probe = await getJSON("/api/probe");
  if (!problem("apps", "probe", probe) || !probe.data) return;
  for (const [name, p] of Object.entries(probe.data)) {
    const t = tags.get(name);
    if (!t || !p) continue;
    if (p.ok) {
      t.className = "tag long green";
      t.textContent = `${p.status} · ${p.ms}ms`;
    } else {
      t.className = "tag long red";
      const hosts = p.failedHosts || [];
      t.textContent = hosts.length ? `${hosts[0]} · ${probeWords(p)}` : probeWords(p);
      t.title = probeReason(p);
    }
  }
}

function wireApps() {
  $("new-app-form").addEventListener("submit", busy($("new-app-btn"), async () => {
    const name = $("new-app-name").value.trim();
    const stack = $("new-app-stack").value.trim();
    const body = { name };
    if (stack) body.stack = stack;
    const res = await post("/api/apps", body);
    if (!res.ok) return errToast(res);
    $("new-app-name").value = "";
    $("new-app-stack").value = "";
    toast(`app ${name} created`, "ok");
    await loadApps();
  }));
  $("stack-them").addEventListener("click", busy($("stack-them"), async () => {
    const stack = $("stack-name").value.trim();
    if (!stack) return toast("enter a stack name", "err");
    const apps = [...S.selected];
    for (const a of apps) {
      const res = await post(`/api/apps/${enc(a)}/config`, { key: "stack", value: stack });
      if (!res.ok) return errToast(res);
    }
    toast(`stacked ${apps.length} app(s) as ${stack}`, "ok");
    $("stack-name").value = "";
    await loadApps();
  }));
  $("stack-unstack").addEventListener("click", busy($("stack-unstack"), async () => {
    // As for stacking: the first refusal is shown and ends the run; the list is drawn again
    // either way, since the apps before it were unstacked.
    const apps = [...S.selected];
    for (const a of apps) {
      const res = await post(`/api/apps/${enc(a)}/config`, { key: "stack", value: "" });
      if (!res.ok) {
        await errToast(res);
        return loadApps();
      }
    }
    toast(`unstacked ${apps.length} app(s)`, "ok");
    await loadApps();
  }));
  $("stack-clear").addEventListener("click", () => {
    // Cleared at once, whether or not the list can be drawn again.
    S.selected.clear();
    for (const c of $("apps-list").querySelectorAll("input[type=checkbox]")) c.checked = false;
    updateStackBar();
    track("apps", loadApps());
  });
}

// ---- app detail -------------------------------------------------------------------------

function stopLogTimer() {
  S.logGen++;
  clearTimeout(S.logTimer);
  S.logTimer = null;
}

function card(title, hint, ...kids) {
  return h("div", { class: "card" }, h("h3", null, title), hint ? h("p", { class: "hint" }, hint) : null, kids);
}

function detailTitle(app, ...rest) {
  return [btn("← all apps", () => backToList(), "link"), h("div", { class: "title-row" }, h("h2", null, app), rest)];
}

async function openApp(app) {
  stopLogTimer();
  const detail = $("app-detail");
  // Opened again (after an action, or on coming back to the view), the page keeps showing the
  // app until the new answers are in; another app starts from a page that says it is loading.
  const again = S.app === app && detail.dataset.app === app;
  S.app = app;
  hide($("apps-list-part"));
  show(detail);
  if (!again) {
    clearProblems("apps", "detail");
    S.detailBoxes = {};
    detail.dataset.app = app;
    delete detail.dataset.drawn;
    fill(detail, detailTitle(app), muted("loading…"));
  }
  const base = `/api/apps/${enc(app)}`;
  const [env, cfg, doms, gcfg, nodes, cert, list] = await Promise.all([
    getJSON(`${base}/env`), getJSON(`${base}/config`), getJSON(`${base}/domains`), getJSON("/api/config"),
    getJSON("/api/nodes"), getJSON(`${base}/cert`), getJSON("/api/apps")]);
  // The user may have gone elsewhere while the answers came.
  if (S.app !== app || S.view !== "apps") return;
  const needed = [["detail:env", env, `variables of ${app}`], ["detail:config", cfg, `settings of ${app}`],
    ["detail:domains", doms, `domains of ${app}`], ["detail:settings", gcfg, "settings"],
    ["detail:nodes", nodes, "node list"], ["detail:apps", list, "app list"]].map(([k, r, what]) => problem("apps", k, r, what));
  if (!needed.every(Boolean)) {
    // The page keeps what it showed; one that never loaded says so.
    if (detail.dataset.drawn) detail.classList.add("stale");
    else fill(detail, detailTitle(app), muted("not loaded"));
    return;
  }
  detail.classList.remove("stale");
  detail.dataset.drawn = "1";
  const conf = cfg.data || {};
  const settings = gcfg.data || {};
  const domain = settings.appsDomain || "";
  const entry = (list.data || []).find((a) => a.name === app);
  const status = entry ? entry.status || "" : "";
  const certInfo = cert.ok ? cert.data || {} : null;
  // https only where the ingress serves it: with Let's Encrypt, or a certificate of the app's
  // own or the default one. Without the certificate answer only the first is known.
  const tls = tlsOn(settings) || !!(certInfo && (certInfo.custom || certInfo.default));
  const reopen = () => track("apps", openApp(app));

  // head
  const link = h("a", { href: `${tls ? "https" : "http"}://${app}.${domain}`, target: "_blank", rel: "noopener noreferrer" },
    `${app}.${domain} · ${conf.node || "control node"}` + (conf.stack ? " · " + conf.stack : ""));
  const hostField = h("input", { placeholder: "shop.example.com", required: true, "aria-label": "host" });
  const tabs = {};
  const panes = {};
  const setTab = (t) => {
    S.tab = t;
    for (const [k, b] of Object.entries(tabs)) {
      b.classList.toggle("active", k === t);
      b.setAttribute("aria-selected", String(k === t));
    }
    for (const [k, p] of Object.entries(panes)) (k === t ? show : hide)(p);
  };
  const restart = h("button", { type: "button" }, "restart");
  restart.addEventListener("click", busy(restart, async () => {
    const res = await post(`${base}/restart`);
    if (res.ok) toast("restarted", "ok"); else await errToast(res);
  }));
  const statusTag = status ? h("span", { class: "tag app-status" + (statusColor(status) ? " " + statusColor(status) : ""), title: "container status" }, status) : null;
  const head = h("div", { class: "detail-head" },
    h("div", { class: "grow" }, detailTitle(app, statusTag), link, " ",
      btn("+ custom domain", () => { setTab("domains"); hostField.focus(); }, "link")),
    act("run…", (b) => runCommand(app, b), ""), restart,
    act("rollback…", (b) => rollbackBySha(app, reopen, b), ""),
    act("delete…", (b) => deleteApp(app, b), "danger"));
  const tabBar = h("div", { class: "tabs", role: "tablist" }, ["overview", "domains", "logs"].map((t) => {
    tabs[t] = h("button", { type: "button", role: "tab", onclick: () => { setTab(t); if (t === "logs") run(loadLog(app, "build")); } }, t);
    return tabs[t];
  }));

  // services card
  const keys = env.data || [];
  const services = [...new Set(keys.filter((k) => SERVICE_OF[k]).map((k) => SERVICE_OF[k]))];
  const plain = keys.filter((k) => !SERVICE_KEYS.includes(k)).sort();
  const unset = (k) => {
    const x = act("×", (b) => unsetVar(app, k, reopen, b), "x");
    x.title = `unset ${k}`;
    return x;
  };
  const svcTags = h("div", { class: "tags" }, services.map((s) => tag(s, "green")), plain.map((k) => h("span", { class: "tag" }, k, unset(k))));
  if (!services.length && !plain.length) fill(svcTags, muted("no services or env vars yet — attach one below"));
  const svcButtons = h("div", { class: "inline-form" });
  for (const t of SERVICE_NAMES) {
    if (services.includes(t)) continue;
    const b = h("button", { type: "button" }, "+ " + t);
    b.addEventListener("click", busy(b, async () => {
      const res = await post(`${base}/services/${t}`);
      if (!res.ok) return errToast(res);
      toast(`${t} attached`, "ok");
      reopen();
    }));
    svcButtons.append(b);
  }
  for (const t of services) svcButtons.append(act(`remove ${t}`, (b) => removeService(app, t, reopen, b), "danger"));
  const envForm = (valueType, placeholder, text, message) => {
    const k = h("input", { placeholder: "KEY", required: true, pattern: "[A-Za-z_][A-Za-z0-9_]*", "aria-label": "variable name" });
    const v = h("input", { type: valueType, placeholder, required: true, autocomplete: "off", "aria-label": "variable value" });
    const b = h("button", { type: "submit" }, text);
    const f = h("form", { class: "inline-form" }, k, v, b);
    f.addEventListener("submit", busy(b, async () => {
      const key = k.value.trim();
      const res = await post(`${base}/env`, { vars: { [key]: v.value } });
      if (!res.ok) return errToast(res);
      toast(message(key), "ok");
      k.value = "";
      v.value = "";
      reopen();
    }));
    return f;
  };
  const servicesCard = card("services", "attached data services — removing one deletes its database or bucket",
    svcTags, svcButtons, envForm("password", "value (stored encrypted)", "add env var", (k) => `${k} set — redeploy to apply`));

  // The cards that load on their own keep what they showed until their new answer is in.
  const prev = again ? S.detailBoxes : {};
  const box = (name) => {
    const b = h("div");
    const old = prev[name];
    if (old && old.dataset.drawn) {
      b.append(...old.childNodes);
      b.dataset.drawn = "1";
    } else {
      b.append(muted("loading…"));
    }
    return b;
  };
  const boxes = { resources: box("resources"), jobs: box("jobs"), uptime: box("uptime"), deploys: box("deploys"), cert: box("cert") };
  S.detailBoxes = boxes;
  const resourcesCard = card("resources", null, boxes.resources);
  const jobsCard = card("scheduled jobs", "schedule: every interval as in @every 30m, or five cron fields", boxes.jobs, jobForm(app));
  const uptimeCard = card("uptime (30d)", null, boxes.uptime);
  const deploysCard = card("deploys", null, boxes.deploys);

  // config card
  const target = h("select", null, h("option", { value: "local" }, "control node"),
    (nodes.data || []).filter((n) => n.name !== "control" && !n.reserved).map((n) => h("option", { value: n.name }, n.name)));
  target.value = conf.node || "local";
  target.addEventListener("change", () => run(during(null, async () => {
    const res = await post(`${base}/config`, { key: "node", value: target.value });
    if (res.ok) toast("deploy target saved", "ok"); else await errToast(res);
  })));
  const settingRows = [["port", "port", "auto-detect from image"], ["healthPath", "health path", "/"],
    ["memoryMB", "memory (MB)", "512"], ["pidsLimit", "pids limit", "256"]].map(([key, text, hint]) => {
    const field = h("input", { placeholder: `${hint} (default)`, value: conf[key] === undefined ? "" : String(conf[key]), "aria-label": text });
    const b = h("button", { type: "submit", class: "small" }, "set");
    const f = h("form", { class: "setting" }, h("span", null, text), field, b);
    f.addEventListener("submit", busy(b, async () => {
      const value = field.value.trim();
      if (!value) return;
      const res = await post(`${base}/config`, { key, value });
      if (res.ok) toast(`${key} saved`, "ok"); else await errToast(res);
    }));
    return f;
  });
  const configCard = card("config", "takes effect on next deploy", h("label", null, "deploy to", target), settingRows);
  const envCard = card("env vars", "values are stored encrypted and never displayed",
    envForm("text", "value", "set", (k) => `${k} set`));

  const overview = h("div", null,
    h("div", { class: "grid2" }, servicesCard, resourcesCard),
    h("div", { class: "grid2" }, jobsCard, uptimeCard),
    h("div", { class: "grid2" }, deploysCard, h("div", null, configCard, envCard)));

  // domains tab
  const mapped = h("div");
  const kind = h("select", { "aria-label": "kind" }, h("option", { value: "app" }, "app"), h("option", { value: "download" }, "download (s3)"));
  const proxy = h("input", { type: "checkbox" });
  proxy.checked = true;
  kind.addEventListener("change", () => { proxy.checked = kind.value === "app"; });
  const addBtn = h("button", { type: "submit", class: "primary" }, "add");
  const addForm = h("form", { class: "inline-form" }, hostField, kind, h("label", null, proxy, " cloudflare proxy"), addBtn);
  addForm.addEventListener("submit", busy(addBtn, async () => {
    const host = hostField.value.trim();
    const res = await post(`${base}/domains`, { host, kind: kind.value, proxy: proxy.checked });
    if (!res.ok) return errToast(res);
    toast(`${host} mapped`, "ok");
    hostField.value = "";
    reopen();
  }));
  const certPem = h("textarea", { placeholder: "-----BEGIN CERTIFICATE-----", required: true, "aria-label": "certificate PEM" });
  const keyPem = h("textarea", { placeholder: "-----BEGIN PRIVATE KEY-----", required: true, "aria-label": "private key PEM" });
  const installBtn = h("button", { type: "submit", class: "primary" }, "install");
  const certForm = h("form", null, certPem, keyPem, installBtn);
  const collapsible = h("details", null, h("summary", null, "install a custom certificate"), certForm);
  const acme = tlsOn(settings);
  certForm.addEventListener("submit", busy(installBtn, async () => {
    const res = await post(`${base}/cert`, { certPem: certPem.value, keyPem: keyPem.value });
    if (!res.ok) return errToast(res);
    toast("certificate installed — redeploy to activate", "ok");
    certPem.value = "";
    keyPem.value = "";
    collapsible.open = false;
    await loadCert(app, acme);
  }));
  const domainsPane = h("div", null,
    card("mapped domains", null, mapped),
    card("add domain", "app routes the host to the app; download serves the app's S3 bucket at the host. The DNS record and the certificate follow automatically.", addForm),
    card("certificate", null, boxes.cert, collapsible));

  // logs tab
  const logBox = h("pre", { class: "log", tabindex: "0", "aria-label": "log" });
  const toggles = {};
  const logsPane = card("logs", null, h("div", { class: "toggle" }, ["build", "runtime"].map((w) => {
    toggles[w] = h("button", { type: "button", class: "small", onclick: () => run(loadLog(app, w)) }, w);
    return toggles[w];
  })), logBox);
  if (again && S.logView && S.logView.box.textContent) logBox.textContent = S.logView.box.textContent;
  S.logView = { box: logBox, toggles };

  panes.overview = overview;
  panes.domains = domainsPane;
  panes.logs = logsPane;
  fill(detail, head, tabBar, overview, domainsPane, logsPane);
  setTab(S.tab);

  renderDomains(app, mapped, doms.data || [], reopen, cfTokenStored(settings));
  const sub = (p) => track("apps", p);
  sub(loadDeploys(app, reopen, status));
  sub(loadDetailUptime(app));
  sub(loadResources(app, conf.node || ""));
  sub(loadJobs(app));
  sub(loadCert(app, acme, cert));
  sub(loadLog(app, "build"));
}

function backToList() {
  stopLogTimer();
  S.app = null;
  clearProblems("apps", "detail");
  hide($("app-detail"));
  show($("apps-list-part"));
  track("apps", loadApps());
}

// confirmThen asks first; only a confirmed action runs, with its button busy meanwhile.
async function confirmThen(dialog, action, button) {
  if (!(await modal(dialog))) return;
  await during(button, action);
}

function unsetVar(app, key, reopen, button) {
  return confirmThen({ title: `unset ${key}?`, body: `Remove the env var ${key} from ${app}. Takes effect on next deploy.`, confirm: "unset", danger: true }, async () => {
    try {
      const res = await del(`/api/apps/${enc(app)}/env/${enc(key)}`);
      if (res.ok) toast(`${key} unset`, "ok"); else await errToast(res);
    } finally {
      reopen();
    }
  }, button);
}

function removeService(app, type, reopen, button) {
  return confirmThen({ title: `remove ${type} from ${app}?`, body: "The database / bucket and all data in it is deleted. This cannot be undone.", confirm: "remove", danger: true }, async () => {
    const res = await del(`/api/apps/${enc(app)}/services/${type}`);
    if (!res.ok) return errToast(res);
    toast(`${type} removed`, "ok");
    reopen();
  }, button);
}

async function runCommand(app, button) {
  const cmd = await modal({ title: `run a command in ${app}`, body: "Executed inside the app's container (30s cap). E.g. a migration or a quick check.", input: "sh -c 'echo hello'", confirm: "run" });
  if (!cmd) return;
  await during(button, async () => {
    toast("running…");
    const res = await post(`/api/apps/${enc(app)}/run`, { cmd });
    if (!res.ok) return errToast(res);
    const j = await res.json();
    await modal({ title: j.ok ? "output" : "command failed", body: j.output || j.error || "(no output)", pre: true, confirm: "close", noCancel: true });
  });
}

async function rollbackBySha(app, reopen, button) {
  const sha = await modal({ title: `roll back ${app}`, body: "Redeploy an earlier build as the live version.", input: "sha (prefix)", confirm: "roll back" });
  if (!sha) return;
  await during(button, async () => {
    const res = await post(`/api/apps/${enc(app)}/rollback`, { sha });
    if (!res.ok) return errToast(res);
    toast("rolled back", "ok");
    reopen();
  });
}

function deleteApp(app, button) {
  return confirmThen({ title: `delete ${app}?`, body: "Deletes the app and its deployments, but keeps its database and bucket. This cannot be undone.", confirm: "delete app", danger: true }, async () => {
    const res = await del(`/api/apps/${enc(app)}?keepData=true`);
    if (!res.ok) return errToast(res);
    toast(`app ${app} deleted`, "ok");
    backToList();
  }, button);
}

// renderDomains lists the app's custom domains. The proxy toggle claims Cloudflare's CDN only
// when a Cloudflare token is stored: without one no DNS record is managed and the stored
// choice has no effect yet.
function renderDomains(app, box, list, reopen, cfToken) {
  if (!list.length) return draw(box, muted("no custom domains — the wildcard URL above always works"));
  draw(box, list.map((d) => {
    const on = d.proxy && cfToken;
    const toggle = h("button", { type: "button", class: "small" + (on ? " tag green" : ""),
      title: !cfToken ? `no Cloudflare token stored: stavelin keeps no DNS record for this host, so the proxy choice (${d.proxy ? "on" : "off"}) has no effect — click to turn it ${d.proxy ? "off" : "on"}`
        : d.proxy ? "routed through Cloudflare's CDN — click to go DNS-only" : "DNS-only — click to route through Cloudflare's CDN" },
    on ? "CF proxied" : !cfToken && d.proxy ? "proxy (no CF token)" : "direct");
    toggle.addEventListener("click", busy(toggle, async () => {
      const res = await post(`/api/apps/${enc(app)}/domains/${enc(d.host)}/proxy`, { proxied: !d.proxy });
      if (!res.ok) return errToast(res);
      toast(d.proxy ? `${d.host}: dns-only` : `${d.host}: cloudflare proxy on`, "ok");
      reopen();
    }));
    return h("div", { class: "row" }, h("span", { class: "grow host" }, d.host), tag(d.kind || "app"), toggle,
      act("remove", (b) => confirmThen({ title: `unmap ${d.host}?`, body: "The domain stops routing to this app. Its certificate is left to expire.", confirm: "remove", danger: true }, async () => {
        const res = await del(`/api/apps/${enc(app)}/domains/${enc(d.host)}`);
        if (!res.ok) return errToast(res);
        toast(`${d.host} unmapped`, "ok");
        reopen();
      }, b), "small danger"));
  }));
}

// detailBox is the open app's card of that name, or null once another app (or none) is open.
function detailBox(app, name) { return S.app === app ? S.detailBoxes[name] || null : null; }

// loadDeploys lists the builds. The deploy the container runs is "live" only while the app
// runs; for a stopped or dead container it is the current deploy with the app's status. A build
// without a finished run (no duration, no failure: its push was rejected, or its run has not
// ended) is marked so and offers no rollback, having no image to go back to. When the look
// for the running build failed, none is called live and the card says why.
async function loadDeploys(app, reopen, status) {
  const r = await getJSON(`/api/apps/${enc(app)}/deploys`);
  const box = detailBox(app, "deploys");
  if (!box) return;
  if (!problem("apps", "detail:deploys", r, `deploys of ${app}`)) return failBox(box);
  const list = r.data || [];
  if (!list.length) return draw(box, muted("no deploys yet — git push to build"));
  const running = status === "running" || status === "deploying";
  const timed = list.slice(0, 10).filter((d) => d.durationSec);
  const avg = timed.length ? h("p", { class: "sub" },
    `avg build+deploy ${fmtDuration(Math.round(timed.reduce((s, d) => s + d.durationSec, 0) / timed.length))} over the last ${timed.length} deploys`) : null;
  const lookWhy = unknownWhy((list.find((d) => d.liveStatus) || {}).liveStatus);
  const look = lookWhy === null ? null : h("p", { class: "sub amber-text", title: lookWhy }, `which build runs is unknown · ${inWords(lookWhy)}`);
  const row = (d) => {
    const finished = !!(d.durationSec || d.failed || d.live);
    return h("div", { class: "row" }, h("span", { class: "mono" }, d.sha), h("span", { class: "sub grow" }, localDateTime(d.time)),
      d.durationSec ? h("span", { class: "sub num" }, fmtDuration(d.durationSec)) : null,
      d.failed ? tag("failed", "red") : null,
      finished ? null : tag("rejected or unfinished", "amber", "no finished run of this build: its push was rejected, or its build or deploy has not ended"),
      d.live ? (running ? tag("live", "green") : tag(`current · ${status || "not running"}`, statusColor(status) === "red" ? "red" : "", "the build of the app's container, which is not running")) : null,
      d.live || !finished ? null : act("roll back", (b) => confirmThen({ title: `roll back ${app}?`, body: `Redeploy sha ${d.sha} as the live version.`, confirm: "roll back" }, async () => {
        const res = await post(`/api/apps/${enc(app)}/rollback`, { sha: d.sha });
        if (!res.ok) return errToast(res);
        toast(`rolled back to ${d.sha}`, "ok");
        reopen();
      }, b)));
  };
  const rows = h("div", null, list.slice(0, 5).map(row));
  const more = list.length > 5 ? btn(`show all ${list.length} deploys`, () => { fill(rows, list.map(row)); more.remove(); }, "link") : null;
  draw(box, avg, look, rows, more);
}

async function loadDetailUptime(app) {
  const r = await getJSON("/api/uptime/summary");
  const box = detailBox(app, "uptime");
  if (!box) return;
  if (!problem("apps", "detail:uptime", r, "uptime summary")) return failBox(box);
  const a = (r.data || []).find((x) => x.app === app);
  if (!a) return draw(box, muted("no probes recorded — workers have no public URL, new apps appear after the first minute"));
  const u = Number(a.uptime || 0);
  draw(box, h("div", { class: "row" }, h("span", { class: "num " + (u >= 99.9 ? "green-text" : "") }, fmtUptime(u) + "%"),
    dayBars(a.days), h("span", { class: "sub num" }, `${a.avgMs || 0}ms avg`)));
}

async function loadResources(app, node) {
  const [m, disk] = await Promise.all([getJSON("/api/metrics"), getJSON(`/api/apps/${enc(app)}/disk`)]);
  const box = detailBox(app, "resources");
  if (!box) return;
  const note = h("p", { class: "sub" }, "cpu and memory over the last 12 hours.");
  const diskLine = h("p", { class: "sub hidden" });
  const rows = h("div");
  // The image line is left out without its answer; the alert line says why.
  const where = !node || node === "local" ? "the control node" : node;
  if (problem("apps", "detail:disk", disk, `image disk use of ${app} on ${where}`) && disk.data && disk.data.images >= 1) {
    diskLine.textContent = `images: ${disk.data.images} kept · ${fmtSize(disk.data.bytes || 0)} total on this app's node`;
    show(diskLine);
  }
  if (!problem("apps", "detail:metrics", m, "metrics")) return failBox(box);
  draw(box, note, rows, diskLine);
  const local = !node || node === "local";
  const readings = (m.data || []).filter((s) => (local ? !s.node : s.node === node))
    .map((s) => s.containers && s.containers["app-" + app]).filter(Boolean);
  if (readings.length < 2) { note.textContent = "collecting metrics — graphs appear after a couple of minutes"; return; }
  const cpu = readings.map((k) => num(k.cpu));
  const mem = readings.map((k) => num(k.mem));
  note.textContent = `now: cpu ${cpu[cpu.length - 1].toFixed(2)}% · memory ${mem[mem.length - 1].toFixed(2)}% — last 12 hours`;
  fill(rows, h("div", { class: "row" }, h("span", { class: "grow" }, "cpu"), sparkline(cpu)),
    h("div", { class: "row" }, h("span", { class: "grow" }, "memory"), sparkline(mem)));
}

function jobForm(app) {
  const name = h("input", { placeholder: "name", required: true, "aria-label": "job name" });
  const schedule = h("input", { placeholder: "*/15 * * * *", required: true, "aria-label": "schedule" });
  const cmd = h("input", { placeholder: "command", required: true, "aria-label": "command" });
  const b = h("button", { type: "submit" }, "add");
  const f = h("form", { class: "inline-form" }, name, schedule, cmd, b);
  f.addEventListener("submit", busy(b, async () => {
    const res = await post(`/api/apps/${enc(app)}/jobs`, { name: name.value.trim(), schedule: schedule.value.trim(), cmd: cmd.value.trim() });
    if (!res.ok) return errToast(res);
    toast("job added", "ok");
    name.value = schedule.value = cmd.value = "";
    await loadJobs(app);
  }));
  return f;
}

async function loadJobs(app) {
  const r = await getJSON(`/api/apps/${enc(app)}/jobs`);
  const box = detailBox(app, "jobs");
  if (!box) return;
  if (!problem("apps", "detail:jobs", r, `jobs of ${app}`)) return failBox(box);
  const list = r.data || [];
  if (!list.length) return draw(box, muted("no jobs yet — e.g. a nightly cleanup or a queue tick"));
  draw(box, list.map((j) => h("div", { class: "row" }, h("span", { class: "mono" }, j.name), h("span", { class: "mono sub" }, j.schedule),
    cutText(j.cmd, "mono sub grow"),
    act("log", (b) => during(b, async () => {
      const lr = await getText(`/api/apps/${enc(app)}/jobs/${enc(j.name)}/log`);
      if (!lr.ok && !lr.missing) return toast(lr.err, "err");
      await modal({ title: `job ${j.name} — last run`, body: lr.ok ? lr.text : "no log yet — the job has not run", pre: true, confirm: "close", noCancel: true });
    })),
    act("remove", (b) => confirmThen({ title: `remove job ${j.name}?`, body: "It will no longer run.", confirm: "remove", danger: true }, async () => {
      const res = await del(`/api/apps/${enc(app)}/jobs/${enc(j.name)}`);
      if (!res.ok) await errToast(res);
      await loadJobs(app);
    }, b), "small danger"))));
}

// loadCert shows the app's certificate. Let's Encrypt is named only where the ingress uses it
// (an ACME e-mail and a Cloudflare token); without it an app without a certificate of its own
// or the default one is served over plain http.
async function loadCert(app, acme, answer) {
  const r = answer || (await getJSON(`/api/apps/${enc(app)}/cert`));
  const box = detailBox(app, "cert");
  if (!box) return;
  if (!problem("apps", "detail:cert", r, `certificate of ${app}`)) return draw(box, muted("certificate status unavailable"));
  const own = ((r.data && r.data.certs) || []).find((c) => c.name === app);
  if (own) {
    const exp = new Date(own.expires);
    const days = Math.ceil((exp.getTime() - Date.now()) / 86400000);
    const day = isNaN(exp) ? String(own.expires || "") : exp.toISOString().slice(0, 10);
    return draw(box, h("div", { class: "row" }, tag("custom certificate", "green"), h("span", { class: "host grow" }, (own.hosts || []).join(", ")),
      h("span", { class: "sub" }, `expires ${day} (${days}d)`),
      act("remove", (b) => confirmThen({ title: `remove the custom certificate for ${app}?`,
        body: acme ? "The app returns to a free Let's Encrypt cert on next deploy." : "The app is served over plain http from its next deploy: Let's Encrypt needs an ACME e-mail and a Cloudflare token.",
        confirm: "remove", danger: true }, async () => {
        const res = await del(`/api/apps/${enc(app)}/cert`);
        if (res.ok) toast(acme ? "certificate removed — redeploy to restore LE" : "certificate removed — redeploy to apply", "ok");
        else await errToast(res);
        await loadCert(app, acme);
      }, b), "small danger")),
    h("p", { class: "sub" }, acme ? "Redeploy after removing to return to Let's Encrypt." : "After removing, a redeploy serves the app over plain http."));
  }
  if (r.data && r.data.default) return draw(box, h("div", { class: "row" }, tag("stavelin default certificate", "green"), h("span", { class: "sub" }, "a stavelin-wide custom cert covers this app")));
  if (acme) return draw(box, h("div", { class: "row" }, tag("Let's Encrypt", "green"), h("span", { class: "sub" }, "free, auto-renewed — nothing to do")));
  draw(box, h("div", { class: "row" }, tag("no certificate"), h("span", { class: "sub" },
    "plain http only — Let's Encrypt needs an ACME e-mail (config) and a Cloudflare token; or install a certificate below")));
}

// loadLog shows one log of the open app and reloads it every 5 s until stopLogTimer. A log that
// cannot be fetched keeps what the box showed; the API's own refusal is shown in the box.
async function loadLog(app, which) {
  stopLogTimer();
  const gen = S.logGen;
  const { box, toggles } = S.logView;
  for (const [w, b] of Object.entries(toggles)) b.classList.toggle("active", w === which);
  box.textContent = "loading…";
  const path = `/api/apps/${enc(app)}/${which === "build" ? "logs" : "runtime-logs"}`;
  const tick = async () => {
    const r = await getText(path);
    if (gen !== S.logGen) return;
    const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 30;
    const reached = r.ok || (r.res && r.res.status !== 0);
    problem("apps", "detail:log", reached ? null : r, `${which} log of ${app}`);
    if (r.ok || r.missing) box.textContent = r.ok && r.text ? r.text : `no ${which} logs yet`;
    else if (reached) box.textContent = r.err;
    else if (box.textContent === "loading…") box.textContent = "not loaded";
    box.classList.toggle("stale", !reached);
    if (atEnd) box.scrollTop = box.scrollHeight;
    S.logTimer = setTimeout(() => run(tick()), 5000);
  };
  await tick();
}

// ---- domains ----------------------------------------------------------------------------

const domainCells = new Map();

// tlsText names how the ingress serves a host: an installed certificate (the app's own or the
// default one), Let's Encrypt (only with an ACME e-mail and a Cloudflare token), or plain http.
// Download hosts are served by the download site, which has https only with Let's Encrypt.
function tlsText(e, acme, defaultCert) {
  if (e.kind === "download") return acme ? "auto (LE)" : "http only";
  if (e.cert === "custom") return "custom cert";
  if (defaultCert) return "default cert";
  return acme ? "auto (LE)" : "http only";
}

async function loadDomains() {
  const v = "domains";
  const [d, a, c, k] = await Promise.all([getJSON("/api/domains"), getJSON("/api/apps"), getJSON("/api/config"), getJSON("/api/certs")]);
  const ok = [problem(v, "domains", d), problem(v, "apps", a), problem(v, "config", c), problem(v, "certs", k)].every(Boolean);
  if (!ok) return failBox($("domains-body"));
  const list = d.data || [];
  const stackOf = new Map((a.data || []).filter((x) => x.stack).map((x) => [x.name, x.stack]));
  const acme = tlsOn(c.data);
  const cfToken = cfTokenStored(c.data);
  const defaultCert = !!(k.data && k.data.default);
  domainCells.clear();
  if (!list.length) return draw($("domains-body"), muted("no hosts yet — deploy an app or add a custom domain"));
  const row = (e) => {
    const cell = h("td", { class: "num" }, "—");
    if (!domainCells.has(e.host)) domainCells.set(e.host, []);
    domainCells.get(e.host).push(cell);
    const kindColor = e.kind === "wildcard" ? "" : "green";
    // Cloudflare's proxy only works through the records stavelin keeps, which needs the token.
    return h("tr", null, h("td", { class: "host" }, e.host), td(e.app), td(tag(e.kind, kindColor)),
      td(tlsText(e, acme, defaultCert), e.proxy && cfToken ? [" ", tag("CF proxied", "green")] : null), cell);
  };
  const rows = [];
  const stacks = new Map();
  for (const e of list) {
    const s = stackOf.get(e.app);
    if (!s) continue;
    if (!stacks.has(s)) stacks.set(s, []);
    stacks.get(s).push(e);
  }
  for (const s of [...stacks.keys()].sort()) {
    const hosts = stacks.get(s);
    const apps = [...stackOf].filter(([, st]) => st === s).map(([n]) => n);
    rows.push(h("tr", { class: "stack-row" }, h("td", { colSpan: 5 }, `${s} — ${apps.join(", ")} · ${plural(hosts.length, "host", "hosts")}`)));
    for (const e of hosts) rows.push(row(e));
  }
  for (const e of list) if (!stackOf.get(e.app)) rows.push(row(e));
  draw($("domains-body"), table(["host", "app", "kind", "tls", "status"], rows));
}

async function checkDomains() {
  const before = new Map();
  for (const cells of domainCells.values()) for (const c of cells) { before.set(c, [c.className, c.textContent]); c.textContent = "…"; }
  const r = await getJSON("/api/domains/probe");
  if (!r.ok) {
    // The cells say again what they said before; the view is drawn again when it can be.
    for (const [c, [cls, text]] of before) { c.className = cls; c.textContent = text; }
    toast(r.err, "err");
    return loadDomains();
  }
  let failing = 0;
  for (const [host, p] of Object.entries(r.data || {})) {
    const cells = domainCells.get(host);
    if (!cells || !p) continue;
    if (!p.ok) failing++;
    for (const c of cells) {
      c.className = "num " + (p.ok ? "green-text" : "red-text");
      c.textContent = p.ok ? `${p.status} · ${p.ms}ms` : p.status ? `http ${p.status}` : p.error ? `unreachable · ${inWords(p.error)}` : "unreachable";
      if (!p.ok && p.error) c.title = p.error;
    }
  }
  if (failing) toast(`${failing} host(s) not answering`, "err"); else toast("all hosts answering", "ok");
}

// ---- nodes ------------------------------------------------------------------------------

function typeLabel(t, loc) {
  return `${t.name} · ${t.cores} vCPU · ${fmtMem(t.memory)} · ${t.disk} GB disk · ${euro(priceAt(t, loc))}/mo`;
}

function redrawTypes() {
  if (!S.types || !S.types.length) return;
  const sel = $("prov-type");
  const chosen = sel.value || "cpx22";
  const loc = $("prov-location").value;
  fill(sel, S.types.map((t) => h("option", { value: t.name }, typeLabel(t, loc))));
  sel.value = S.types.some((t) => t.name === chosen) ? chosen : S.types[0].name;
}

// loadNodes draws the table once the registry, the node status and the configuration are in
// (without the configuration the data node would lose its warning on removal), and again with
// prices when the cloud catalogue, which may take a while or need a token, has answered.
async function loadNodes() {
  const v = "nodes";
  const reqs = [getJSON("/api/nodes"), getJSON("/api/nodes/status"), getJSON("/api/config"), getJSON("/api/nodes/reboot-required")];
  const types = getJSON("/api/nodes/types");
  const [nodes, ns, cfg, rr] = await Promise.all(reqs);
  const ok = [problem(v, "nodes", nodes), problem(v, "nodesStatus", ns), problem(v, "config", cfg)].every(Boolean);
  // Without the reboot list the table is drawn without its tags; the alert line says why.
  problem(v, "reboot", rr);
  if (!ok) failBox($("nodes-body"));
  else drawNodeTable(nodes.data || [], ns.data || {}, (cfg.data && cfg.data.dataNode) || "", (rr.ok && rr.data) || []);
  const t = await types;
  if (!t.ok || !t.data) return;
  S.types = t.data.types || [];
  S.diskGB = t.data.diskGBMonthly || 0;
  redrawTypes();
  if (ok) drawNodeTable(nodes.data || [], ns.data || {}, (cfg.data && cfg.data.dataNode) || "", (rr.ok && rr.data) || []);
}

function drawNodeTable(list, nstat, dataNode, reboot) {
  const loc = $("prov-location").value;
  if (!list.length) return draw($("nodes-body"), muted("no nodes registered — the control node deploys apps by default; add one below to scale out"));
  draw($("nodes-body"), table(["name", "address", "status", "actions"], list.map((n) => {
    const control = n.name === "control";
    const st = (nstat.nodes || []).find((s) => s.node && s.node.name === n.name);
    const t = (S.types || []).find((x) => x.name === n.type);
    // A node that did not answer said nothing of its disk: that is shown as unknown, with the
    // reason, never as numbers it did not give.
    const disk = control ? nstat.controlDisk : st ? { pct: st.diskPct, avail: st.diskAvail } : null;
    const diskTag = !disk ? null : diskKnown(disk.pct, disk.avail)
      ? tag(`disk ${disk.pct}% · ${disk.avail} free`, disk.pct >= 85 ? "red" : "")
      : tag("disk unknown", "", (st && st.error) || "the node did not say how full its disk is");
    const name = h("td", null,
      n.type ? [tag(t ? `${n.type} · ${euro(priceAt(t, loc))}/mo` : n.type, "", "server type and estimated monthly price (net, excl. VAT)"), " "] : null,
      h("strong", null, n.name), " ",
      n.reserved ? [tag("reserved · no deploys", "amber"), " "] : null,
      dataNode && dataNode === n.name ? [tag("data node", "green"), " "] : control ? [tag("control plane", "blue"), " "] : null,
      diskTag ? [diskTag, " "] : null,
      reboot.includes(n.name) ? tag("reboot required", "red") : null);
    const addr = (control ? n.publicIP || "local" : `${n.address}:${n.port}`) + (st && st.apps && st.apps.length ? " · apps: " + st.apps.join(", ") : "");
    const status = control ? tag("ok", "green") : !st ? tag("unknown") : !st.reachable ? tag("unreachable", "red", st.error)
      : !st.docker ? tag("docker down", "red", st.error) : tag("ok", "green");
    const acts = h("td", { class: "actions-cell" });
    if (reboot.includes(n.name)) acts.append(act("reboot…", (b) => rebootNode(n.name, b), "small danger"));
    acts.append(act("scale…", (b) => scaleNode(n, control, b), "small"));
    const upd = btn("update", null, "small");
    upd.addEventListener("click", busy(upd, async () => {
      const res = await post(`/api/nodes/${enc(n.name)}/update`);
      if (res.ok) toast(`updating packages on ${n.name} in the background`, "ok"); else await errToast(res);
    }));
    acts.append(upd);
    acts.append(act("clean up…", (b) => pruneNode(n.name, b), "small"), act("power…", (b) => powerNode(n.name, control, b), "small"));
    if (!control) acts.append(act("remove", (b) => removeNode(n.name, dataNode === n.name, b), "small danger"));
    return h("tr", null, name, h("td", { class: "host" }, addr), td(status), acts);
  })));
}

function rebootNode(name, button) {
  return confirmThen({ title: `reboot ${name}?`, body: "The node restarts — apps and services on it are down for about a minute.", confirm: "reboot", danger: true }, async () => {
    const res = await post(`/api/nodes/${enc(name)}/reboot`);
    if (!res.ok) return errToast(res);
    toast(`rebooting ${name} — back in about a minute`, "ok");
    later("nodes", 20000, loadNodes);
  }, button);
}

function pruneNode(name, button) {
  return confirmThen({ title: `clean up ${name}?`, body: "Removes dangling images, stopped containers and build cache. Tagged images survive — app rollback history and running services are untouched.", confirm: "clean up" }, async () => {
    const res = await post(`/api/nodes/${enc(name)}/docker-prune`);
    if (!res.ok) return errToast(res);
    const j = await res.json();
    const m = /Total reclaimed space:.*/.exec((j && j.output) || "");
    toast(m ? m[0] : "done", "ok");
    await loadNodes();
  }, button);
}

async function powerNode(name, control, button) {
  const action = await modal({
    title: `power ${name}`,
    body: control ? "OFF shuts the whole stavelin down — it only comes back from the Hetzner console or an hcloud API call. ON is a no-op while it's running."
      : "OFF stops everything on this node until you power it on again (here is fine — the control plane stays up).",
    select: [["on", "on"], ["off", "off" + (control ? " — kills the stavelin until externally powered on" : " — apps on this node go down")]],
    confirm: "power",
  });
  if (!action) return;
  await during(button, async () => {
    const res = await post(`/api/nodes/${enc(name)}/power`, { action });
    if (!res.ok) return errToast(res);
    toast(`power ${action} issued for ${name}`, "ok");
    if (action === "off" && !control) later("nodes", 10000, loadNodes);
  });
}

function removeNode(name, isData, button) {
  return confirmThen({
    title: `remove node ${name}?`,
    body: isData ? `${name} is the DATA NODE — it hosts ${andList(SERVICE_NAMES)} for every app. Removing it from the registry breaks all services until you migrate them (services migrate).`
      : "Apps on it stop receiving deploys. Running containers on the node are left alone.",
    confirm: "remove", danger: true,
  }, async () => {
    try {
      const res = await del(`/api/nodes/${enc(name)}`);
      if (res.ok) toast(`node ${name} removed`, "ok"); else await errToast(res);
    } finally {
      await loadNodes();
    }
  }, button);
}

// scaleCandidates are the types bigger than the current one: more cores, or as many cores and
// more memory; all types when the current one is unknown. Smallest first, then cheapest.
function scaleCandidates(types, current, loc) {
  return types.filter((t) => !current || t.cores > current.cores || (t.cores === current.cores && t.memory > current.memory))
    .sort((a, b) => a.cores - b.cores || a.memory - b.memory || priceAt(a, loc) - priceAt(b, loc));
}

async function scaleNode(n, control, button) {
  const body = control
    ? "The stavelin itself powers off, changes type, and boots again — dashboard, git and deploys pause for a few minutes; apps on other nodes keep serving. Driven by another node since control can't drive its own rescale."
    : "The node powers off, changes type, and boots again — apps on it are down for a few minutes.";
  let answer;
  if (S.types && S.types.length) {
    const loc = $("prov-location").value;
    const cur = S.types.find((t) => t.name === n.type);
    const cands = scaleCandidates(S.types, cur, loc);
    if (!cands.length) return toast("no bigger server type available", "err");
    const curPrice = cur ? priceAt(cur, loc) : null;
    const label = (t) => {
      let diff = "";
      if (curPrice !== null) {
        const d = priceAt(t, loc) - curPrice;
        diff = Math.abs(d) < 0.005 ? " (same price)" : d > 0 ? ` (+${euro(d)}/mo)` : ` (SAVES ${euro(-d)}/mo)`;
      }
      return typeLabel(t, loc) + diff;
    };
    const diskLabel = (name) => {
      const t = cands.find((x) => x.name === name);
      const c = cur ? Math.max(0, t.disk - cur.disk) * S.diskGB : 0;
      return `also grow the disk to ${t.disk} GB (permanent, no downgrade${c !== 0 ? `, ~+${euro(c)}/mo` : ""})`;
    };
    answer = await modal({
      title: `scale ${n.name} up`,
      body: body + (cur ? ` Now: ${cur.name} at ${euro(curPrice)}/mo.` : "") + " Prices net, excl. VAT. x86 only — builds are x86.",
      select: cands.map((t) => [t.name, label(t)]),
      check: { label: "", value: false },
      onSelect: (v, ctl) => ctl.setCheckLabel(diskLabel(v)),
      confirm: "scale",
    });
  } else {
    answer = await modal({
      title: `scale ${n.name} up`, body: body + " Prices net, excl. VAT. x86 only — builds are x86.", input: "cpx32",
      check: { label: "also grow the disk (permanent, no downgrade)", value: false }, confirm: "scale",
    });
  }
  if (!answer || !answer[0]) return;
  const [type, disk] = answer;
  await during(button, async () => {
    const res = await post(`/api/nodes/${enc(n.name)}/scale`, { type, disk });
    if (!res.ok) return errToast(res);
    toast(`rescaling ${n.name} to ${type} — it reboots`, "ok");
  });
}

function wireNodes() {
  $("prov-location").addEventListener("change", redrawTypes);
  const provBtn = $("prov-btn");
  $("prov-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (provBtn.disabled) return;
    // Disabled, and shown busy, from the request until the log reports an end.
    provBtn.disabled = true;
    provBtn.classList.add("busy");
    const name = $("prov-name").value.trim();
    let started = false;
    try {
      const res = await post("/api/nodes/provision", { name, type: $("prov-type").value, location: $("prov-location").value });
      if (!res.ok) return await errToast(res);
      started = true;
      const box = $("prov-log");
      box.textContent = "starting…";
      show(box);
      pollProvision(name, box, provBtn);
    } catch (e) {
      if (e.message !== "unauthorized") toast(e.message || "request failed", "err");
    } finally {
      if (!started) { provBtn.disabled = false; provBtn.classList.remove("busy"); }
    }
  });
  $("node-form").addEventListener("submit", busy($("node-btn"), async () => {
    const name = $("node-name").value.trim();
    const res = await post("/api/nodes", { name, address: $("node-address").value.trim(), port: parseInt($("node-port").value, 10) });
    if (!res.ok) return errToast(res);
    toast(`node ${name} registered`, "ok");
    $("node-name").value = "";
    $("node-address").value = "";
    await loadNodes();
  }));
}

// pollProvision follows the provisioning log every 5 s until it reports an end, whichever
// view is shown meanwhile.
function pollProvision(name, box, button) {
  S.provPolling = true;
  const tick = async () => {
    let r;
    try { r = await getText("/api/nodes/provision/log"); } catch { return; }
    if (r.ok) {
      box.textContent = r.text;
      if (r.text.includes("done:") || r.text.includes("FAILED:")) {
        S.provPolling = false;
        button.disabled = false;
        button.classList.remove("busy");
        if (r.text.includes("FAILED:")) toast(`provisioning ${name} failed`, "err"); else toast(`node ${name} provisioned`, "ok");
        if (S.view === "nodes") track("nodes", loadNodes());
        return;
      }
    }
    setTimeout(() => run(tick()), 5000);
  };
  setTimeout(() => run(tick()), 5000);
}

// ---- git keys ---------------------------------------------------------------------------

async function loadKeys() {
  const r = await getJSON("/api/keys");
  if (!problem("keys", "keys", r)) return failBox($("keys-body"));
  const list = r.data || [];
  if (!list.length) return draw($("keys-body"), muted("no keys authorized — add your laptop's public key below to push"));
  draw($("keys-body"), table(["name", "fingerprint", "access", ""], list.map((k) => h("tr", null, td(k.name),
    h("td", { class: "mono sub" }, k.fingerprint), td(k.apps && k.apps.length ? k.apps.join(", ") : k.apps ? "" : "all apps"),
    h("td", { class: "actions-cell" }, act("revoke", (b) => confirmThen({ title: `revoke key ${k.name}?`, body: "This key can no longer push or fetch any app. There is no undo — re-add it to restore access.", confirm: "revoke", danger: true }, async () => {
      const res = await del(`/api/keys/${enc(k.name)}`);
      if (!res.ok) return errToast(res);
      toast(`revoked ${k.name}`, "ok");
      await loadKeys();
    }, b), "small danger"))))));
}

function wireKeys() {
  $("key-form").addEventListener("submit", busy($("key-btn"), async () => {
    const name = $("key-name").value.trim();
    const apps = $("key-apps").value.split(",").map((s) => s.trim()).filter(Boolean);
    const res = await post("/api/keys", { name, key: $("key-text").value.trim(), apps });
    if (!res.ok) return errToast(res);
    toast(`key ${name} authorized`, "ok");
    $("key-name").value = $("key-text").value = $("key-apps").value = "";
    await loadKeys();
  }));
}

// ---- backup -----------------------------------------------------------------------------

// loadBackup reads the four logs one after another. Each box says what came: the text, the
// text for "nothing yet" (an empty text, or the 404 the log routes give before a first run),
// or the failure itself.
async function loadBackup() {
  $("bk-snapshots").textContent = "loading snapshots (restic can take a few seconds)…";
  $("bk-lastrun").textContent = "loading…";
  $("bk-drill").textContent = "loading…";
  $("bk-pitr").textContent = "loading…";
  const text = (r, empty, missing) => (r.ok ? r.text || empty : r.missing ? missing : r.err);
  const snaps = await getText("/api/backup/snapshots");
  // The API answers "no snapshots" with an empty text, also before the first backup has made
  // the repository; its refusal names what is missing ("backup not configured: …").
  $("bk-snapshots").textContent = snaps.ok ? snapshotTimes(snaps.text) || "no snapshots yet"
    : snaps.err.startsWith("request failed") ? "not configured" : snaps.err;
  $("bk-lastrun").textContent = text(await getText("/api/backup/log"), "no backup run yet", "no backup run yet");
  $("bk-drill").textContent = text(await getText("/api/backup/verify/log"), "no restore drill yet", "no restore drill yet — run one to prove your backups");
  $("bk-pitr").textContent = text(await getText("/api/backup/verify-pitr/log"), "no pitr drill yet", "no pitr drill yet — wal-g replays archives to a timestamp");
  await loadCoverage();
  await loadDumps();
}

async function loadCoverage() {
  const r = await getJSON("/api/backup/coverage");
  if (!problem("backup", "coverage", r)) return failBox($("bk-coverage"));
  const list = r.data || [];
  if (!list.length) return draw($("bk-coverage"), muted("no apps use postgres yet"));
  draw($("bk-coverage"), list.map((c) => h("div", { class: "row" }, h("span", { class: "grow" }, c.app),
    !c.dump ? tag("no dump", "red") : !c.fresh ? tag(`stale · ${Math.round(c.ageHours)}h old`, "red") : tag(`fresh · ${Math.round(c.ageHours)}h`, "green"))));
}

// Scratch names: <app>_restored and <app>_old_<stamp>, and the earlier <app>-restored and <app>-old-<stamp>.
function scratchApp(name) { return name.replace(/(_|-)restored$/, "").replace(/(_old_|-old-)\d{8}-\d{6}$/, ""); }

async function loadDumps() {
  const [d, s] = await Promise.all([getJSON("/api/backup/dumps"), getJSON("/api/backup/scratch-dbs")]);
  const box = $("bk-dumps");
  if (![problem("backup", "dumps", d), problem("backup", "scratch", s)].every(Boolean)) return failBox(box);
  const dumps = d.data || [];
  const scratch = s.data || [];
  if (!dumps.length && !scratch.length) return draw(box, muted("no database dumps yet — they appear after the next backup run"));
  // Swaps and drops draw the card again, also after a failure.
  const thenReload = (fn) => async () => { try { await fn(); } finally { await loadDumps(); } };
  const parts = [];
  if (scratch.length) {
    parts.push(h("h4", null, "scratch / old databases"));
    for (const name of scratch) {
      const restored = /(_|-)restored$/.test(name);
      const app = scratchApp(name);
      parts.push(h("div", { class: "row" }, h("span", { class: "grow mono" }, name), restored ? tag("scratch", "green") : tag("old"),
        restored ? act("swap into live", (b) => confirmThen({ title: `swap ${name} into live?`, body: `${name} becomes ${app}'s database. The CURRENT live data moves to ${app}_old_<timestamp> (kept for rollback). Connections to the old db are terminated.`, confirm: "swap", danger: true }, thenReload(async () => {
          const res = await post("/api/backup/swap", { app });
          if (res.ok) toast("swapped — scratch is live now", "ok"); else await errToast(res);
        }), b)) : null,
        act("drop", (b) => confirmThen({ title: `drop ${name}?`, body: "The database is deleted permanently.", confirm: "drop", danger: true }, thenReload(async () => {
          const res = await post("/api/backup/drop-db", { name });
          if (res.ok) toast(`dropped ${name}`, "ok"); else await errToast(res);
        }), b), "small danger")));
    }
  }
  if (dumps.length) {
    parts.push(h("h4", null, "dumps"), h("p", { class: "hint" }, "times are the control node's local time"));
    for (const dp of dumps) {
      parts.push(h("div", { class: "row" }, h("span", { class: "grow" }, dp.app), h("span", { class: "sub num" }, `${Math.round(dp.size / 1024)} KiB · ${dp.time}`),
        act("restore to scratch", (b) => confirmThen({ title: `restore ${dp.app} to a scratch database?`, body: `Creates ${dp.app}_restored from the latest dump. The live database is NOT touched.`, confirm: "restore" }, async () => {
          const res = await post("/api/backup/restore", { app: dp.app });
          if (!res.ok) return errToast(res);
          const j = await res.json();
          toast(`restored into ${j.restored}`, "ok");
        }, b))));
    }
  }
  draw(box, parts);
}

function wireBackup() {
  const start = (id, path, onOk, view) => $(id).addEventListener("click", busy($(id), async () => {
    const res = await post(path);
    if (!res.ok) return errToast(res);
    onOk();
    later("backup", view, loadBackup);
  }));
  start("backup-btn", "/api/backup/now", () => { $("bk-lastrun").textContent = "backup started… refresh in a bit"; toast("backup started", "ok"); }, 8000);
  start("drill-btn", "/api/backup/verify", () => { toast("restore drill started", "ok"); $("bk-drill").textContent = "restore drill running (can take a minute)…"; }, 20000);
  start("pitr-btn", "/api/backup/verify-pitr", () => { toast("pitr drill started", "ok"); $("bk-pitr").textContent = "pitr drill running (can take a few minutes)…"; }, 30000);
}

start();
