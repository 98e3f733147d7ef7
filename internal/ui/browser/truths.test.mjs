// What the dashboard shows stays true and readable when things fail, at 1280 and at 700 px:
// services never provisioned are no alarm, a build that never finished is no deploy, failures
// say what failed and where in words with the exact reason at hand, long texts never widen the
// page, the shell shows at once, answers of the API reach the person, and times say their zone.
import { test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, signedIn, settle, waitText, shot, overflow, outside, go, Api } from "./harness.mjs";
import { fleet, NOW } from "./fixtures.mjs";
const test = (name, fn) => nodeTest(name, { timeout: 240000 }, fn);

const WIDTHS = [1280, 700];
const cardText = (p, title) => p.$eval(`xpath=//div[contains(@class,"card")][h3[text()="${title}"]]`, (c) => c.textContent);

// atWidths runs check at each width, then asserts that the page is no wider than the window and
// takes its picture.
async function atWidths(d, name, check) {
  for (const width of WIDTHS) {
    await d.page.setViewportSize({ width, height: 900 });
    await settle(d.page, d.api);
    if (check) await check(width);
    assert.ok((await overflow(d.page)) <= 0, `${name} at ${width} px reaches past the window by ${await overflow(d.page)} px`);
    assert.ok(!(await d.page.evaluate(() => document.body.innerText)).includes("undefined"), `${name} at ${width} px says "undefined"`);
    await shot(d.page, `${name}-${width}`);
  }
}

const SSH_REFUSED = "ssh: connect to host 100.64.0.2 port 22: Connection refused";

test("a service never provisioned is shown as such and raises no issue; one down or unknown says so", async () => {
  const routes = fleet();
  const st = routes["GET /api/status"].json;
  const cases = [
    { name: "never provisioned", postgres: "not provisioned", row: "not provisioned · on node-2", issue: null },
    { name: "provisioned, stopped", postgres: "exited", row: "down · on node-2 · exited", issue: "postgres down" },
    { name: "its host does not answer", postgres: `unknown (${SSH_REFUSED})`, row: "unknown · on node-2 · connection refused", issue: "postgres unknown (connection refused)" },
  ];
  const d = await openDashboard(routes);
  const p = d.page;
  try {
    await signedIn(p, d.api);
    for (const c of cases) {
      st.dataServices = [{ name: "postgres", container: "stavelin-postgres", status: c.postgres, node: "node-2" },
        { name: "s3", container: "stavelin-garage", status: "not provisioned", node: "node-2" }];
      await p.click(".nav[data-view=overview]");
      await settle(p, d.api);
      const strip = await p.textContent("#ov-health");
      const issues = await p.$$eval("#ov-health .issue", (xs) => xs.map((x) => x.textContent));
      assert.deepEqual(issues.filter((x) => /^(postgres|s3) /.test(x)), c.issue ? [c.issue] : [], `${c.name}: ${strip}`);
      const rows = await p.$$eval("#ov-services .row", (rs) => rs.map((r) => r.textContent));
      assert.ok(rows.includes(`postgres${c.row}`), `${c.name}: ${rows}`);
      assert.ok(rows.includes("s3not provisioned · on node-2"), `${c.name}: ${rows}`);
    }
    // The exact reason is at hand under the strip.
    assert.ok((await p.textContent("#ov-health-why pre")).includes(`postgres unknown (connection refused): ${SSH_REFUSED}`));
    await atWidths(d, "overview-services");

    // The data node whose containers cannot be listed says so, in the status view.
    st.fleet = [{ name: "", status: `unknown (${SSH_REFUSED})` }];
    await p.click(".nav[data-view=status]");
    await settle(p, d.api);
    assert.equal(await p.textContent("#st-fleet tbody"), "containers unknown · connection refused");
    assert.equal(await p.$eval("#st-fleet td", (t) => t.title), SSH_REFUSED);
    await atWidths(d, "status-fleet-unknown");
  } finally { await d.done(); }
});

// An engine that does not answer lists nothing: that is no sign that the ingress, the registry
// and the socket proxy stopped, and the page says that the list could not be read, and why.
test("a control node whose containers could not be listed says so and why, never down", async () => {
  const routes = fleet();
  const st = routes["GET /api/status"].json;
  const DOCKER = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  st.containers = [{ name: "", status: `unknown (${DOCKER})` }];
  st.docker = false;
  const d = await openDashboard(routes);
  const p = d.page;
  try {
    await signedIn(p, d.api);
    const issues = await p.$$eval("#ov-health .issue", (xs) => xs.map((x) => x.textContent));
    assert.deepEqual(issues.filter((x) => !/^(backup gap|app |node |redis )/.test(x)), ["control node containers unknown (docker not answering)"]);
    const rows = await p.$$eval("#ov-services .row", (rs) => rs.map((r) => r.textContent));
    assert.deepEqual(rows.slice(0, 3), ["ingressunknown · docker not answering", "registryunknown · docker not answering",
      "docker apiunknown · docker not answering"]);
    assert.ok((await p.textContent("#ov-health-why pre")).includes(`control node containers unknown (docker not answering): ${DOCKER}`));
    await atWidths(d, "overview-containers-unknown");

    await go(p, d.api, ".nav[data-view=status]");
    assert.equal(await p.textContent("#st-containers tbody"), "containers unknown · docker not answering");
    assert.equal(await p.$eval("#st-containers td", (t) => t.title), DOCKER);
    await atWidths(d, "status-containers-unknown");
  } finally { await d.done(); }
});

test("a build without a finished run is marked, offers no rollback and is no last deploy; times say their zone", async () => {
  const routes = fleet();
  const day = (i) => new Date(+NOW - i * 86400000).toISOString();
  routes["GET /api/apps/shop/deploys"] = { json: [
    { sha: "f00f00f00f00", time: day(0), live: false },
    { sha: "abcabcabcabc", time: day(1), live: true, durationSec: 40 },
    { sha: "dddddddddddd", time: day(2), live: false, durationSec: 12, failed: true },
    { sha: "eeeeeeeeeeee", time: day(3), live: false, durationSec: 30 },
  ] };
  routes["GET /api/apps"].json.push({ name: "draft", status: "not deployed", url: "draft.apps.example.net", lastDeploy: day(0) },
    { name: "far", status: "unknown (ssh: connect to host 100.64.0.3 port 22: Connection refused)", url: "far.apps.example.net", node: "node-3", lastDeploy: day(0) });
  routes["GET /api/backup/snapshots"] = { text: "repository 0a1b2c3d opened (version 2)\nID        Time                 Host        Tags        Paths\n"
    + "----------------------------------------------------------------\n4f1c2a9b  2026-03-10 03:00:12  control     stavelin    /data\n"
    + "                                                       /data/extra\n----------------------------------------------------------------\n1 snapshots\n" };
  const d = await openDashboard(routes, { zone: "Europe/Berlin", locale: "en-US" });
  const p = d.page;
  try {
    await signedIn(p, d.api);
    await p.click(".nav[data-view=apps]");
    await settle(p, d.api);
    // The newest build is a deploy only where the engine names the app's container: a push that
    // was rejected is none, and an engine that could not say tells nothing either.
    for (const [app, why] of [["draft", "a push that never deployed"], ["far", "an engine that could not say"]]) {
      assert.ok(!(await p.textContent(`.app-card[data-app="${app}"]`)).includes("last deploy"), why);
    }
    assert.ok((await p.textContent('.app-card[data-app="shop"]')).includes("last deploy Mar 9, 2026, 6:20 PM GMT+1"));

    await go(p, d.api, '.app-card[data-app="shop"] .name');
    const rows = await p.$$eval("xpath=//div[contains(@class,'card')][h3[text()='deploys']]//div[contains(@class,'row')]",
      (rs) => rs.map((r) => [r.querySelector(".mono").textContent, r.textContent, !!r.querySelector("button")]));
    assert.deepEqual(rows.map(([sha, , rollback]) => [sha, rollback]),
      [["f00f00f00f00", false], ["abcabcabcabc", false], ["dddddddddddd", true], ["eeeeeeeeeeee", true]]);
    assert.ok(rows[0][1].includes("rejected or unfinished"), rows[0][1]);
    assert.ok(rows[0][1].includes("Mar 10, 2026, 1:00 PM GMT+1"), rows[0][1]);
    assert.ok(!rows[2][1].includes("rejected or unfinished") && rows[2][1].includes("failed"), rows[2][1]);
    assert.ok(rows[1][1].includes("live"));
    await atWidths(d, "deploys-unfinished");

    // A look that could not say which build runs: nothing is live, and the card says why.
    routes["GET /api/apps/shop/deploys"].json.forEach((e) => { e.live = false; e.liveStatus = "unknown (no answer within 30s)"; });
    await p.click(".nav[data-view=keys]");
    await go(p, d.api, ".nav[data-view=apps]");
    const deploys = await cardText(p, "deploys");
    assert.ok(deploys.includes("which build runs is unknown · no answer in time"), deploys);
    assert.ok(!deploys.includes("live"), deploys);

    // The activity view keeps its UTC form; restic's times are shown as the page's others.
    await go(p, d.api, ".nav[data-view=activity]");
    assert.ok((await p.textContent("#act-body")).includes("2026-03-10 09:15:02"));
    await go(p, d.api, ".nav[data-view=backup]");
    const snaps = (await p.textContent("#bk-snapshots")).split("\n");
    const head = snaps.find((l) => l.startsWith("ID"));
    const row = snaps.find((l) => l.startsWith("4f1c2a9b"));
    assert.equal(row, "4f1c2a9b  Mar 10, 2026, 4:00 AM GMT+1  control     stavelin    /data");
    assert.equal(head.indexOf("Host"), row.indexOf("control"), "the columns stay aligned");
    assert.equal(snaps.find((l) => l.trim() === "/data/extra").indexOf("/"), row.indexOf("/data"));
    assert.ok((await p.textContent("#bk-dumps")).includes("times are the control node's local time"));
    await atWidths(d, "backup-times");
  } finally { await d.done(); }
});

// A data directory as it looks when things fail: probes that fail with curl's long messages on
// long host names, a node that does not answer, a disk look that failed on a node, long images.
function failing() {
  const routes = fleet();
  const apps = routes["GET /api/apps"].json;
  const probes = {};
  for (let i = 0; i < 10; i++) {
    const name = `service-with-a-rather-long-name-${i}`;
    const host = `${name}.apps.an-unusually-long-example-domain-for-testing.example.net`;
    apps.push({ name, status: "running", url: host, domains: [`www.${name}.example.org`] });
    probes[name] = { ok: false, status: 0, ms: 3, failedHosts: [host],
      error: `failed to connect to ${host} port 443 after 2 ms: Could not connect to server: connection refused by peer at 203.0.113.${i}` };
  }
  probes.blog = { ok: false, status: 0, ms: 0, failedHosts: ["blog.example.org"], error: "could not resolve host: blog.example.org" };
  routes["GET /api/probe"] = { json: probes };
  routes["GET /api/domains"].json.push(...apps.slice(4).map((a) => ({ app: a.name, host: a.url, kind: "wildcard", cert: "auto" })));
  routes["GET /api/status"].json.containers.push({ name: "app-service-with-a-rather-long-name-0", status: "Up 3 minutes",
    image: "registry.an-unusually-long-example-domain-for-testing.example.net:5000/service-with-a-rather-long-name-0:0123456789abcdef0123456789abcdef01234567" });
  routes["GET /api/nodes/status"].json.nodes[1] = { node: { name: "node-3", address: "deploy@100.64.0.3", port: 22 }, reachable: false, docker: false, error: "ssh unreachable" };
  routes["GET /api/apps/shop/disk"] = { status: 500, json: { error: "listing images on deploy@100.64.0.2: exit status 255" } };
  routes["GET /api/apps/shop/jobs"] = { json: [{ name: "report", schedule: "0 4 * * *", cmd: "sh -c 'bin/report --all-tenants --since=yesterday --format=csv --upload=s3://reports/daily/ && echo done'" }] };
  return routes;
}

test("failures say what failed and where in words, with the exact reason at hand", async () => {
  const d = await openDashboard(failing());
  const p = d.page;
  try {
    await signedIn(p, d.api);
    const strip = await p.textContent("#ov-health");
    assert.ok(strip.includes("app service-with-a-rather-long-name-3 unhealthy (service-with-a-rather-long-name-3.apps.an-unusually-long-example-domain-for-testing.example.net: connection refused)"), strip);
    assert.ok(strip.includes("app blog unhealthy (blog.example.org: host name not found)"), strip);
    assert.ok(!strip.includes("Could not connect to server"), "no raw curl message in the strip");
    // The exact messages are one toggle away, each after the issue it explains.
    await p.click("#ov-health-why summary");
    const why = await p.textContent("#ov-health-why pre");
    assert.ok(why.includes("app blog unhealthy (blog.example.org: host name not found): blog.example.org: could not resolve host: blog.example.org"), why);
    assert.equal(why.split("\n").filter((l) => l.includes("Could not connect to server")).length, 10);
    // The node that does not answer names why, and shows no disk it never gave.
    assert.ok((await p.textContent("#ov-nodes")).includes("node-3unreachable · ssh unreachable"));
    await atWidths(d, "failing-overview");

    await go(p, d.api, ".nav[data-view=nodes]");
    const node3 = await p.textContent("#nodes-body tbody tr:nth-child(3)");
    assert.ok(node3.includes("disk unknown"), node3);
    assert.equal(await p.$eval("#nodes-body tbody tr:nth-child(3) td:nth-child(3) .tag", (t) => t.title), "ssh unreachable");
    await atWidths(d, "failing-nodes");

    // The disk look that failed on a node names the look, the app and the node.
    await go(p, d.api, ".nav[data-view=apps]", '.app-card[data-app="shop"] .name');
    assert.equal(await p.textContent("#err-apps .msg"), "image disk use of shop on node-2: the node did not answer over ssh");
    await p.click("#err-apps summary");
    assert.equal(await p.textContent("#err-apps .why-text"), "image disk use of shop on node-2: listing images on deploy@100.64.0.2: exit status 255");
    await atWidths(d, "failing-app-detail");
  } finally { await d.done(); }
});

test("long texts wrap or open whole, the page is never wider than the window, and at 700 px every row's status and actions are in view", async () => {
  const routes = failing();
  // The ingress is down without Let's Encrypt: its line nearly fills a row at 700 px.
  delete routes["GET /api/config"].json.acmeEmail;
  const st = routes["GET /api/status"].json;
  st.containers = st.containers.filter((c) => c.name !== "stavelin-traefik");
  const d = await openDashboard(routes);
  const p = d.page;
  try {
    await signedIn(p, d.api);
    // A row's long text moves under the name rather than squeeze the name into a column.
    await atWidths(d, "long-overview", async () => {
      const squeezed = await p.$$eval("#ov-services .row .grow, #ov-nodes .row .grow", (xs) => xs
        .filter((x) => x.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(x).fontSize))
        .map((x) => x.textContent));
      assert.deepEqual(squeezed, []);
      assert.ok((await p.textContent("#ov-services")).includes("no Let's Encrypt without an ACME e-mail"));
    });
    await go(p, d.api, ".nav[data-view=apps]");
    // A failed probe's tag holds a few words; the whole reason is its tooltip.
    const tagOf = (app) => p.$eval(`.app-card[data-app="${app}"] .right .tag:last-child`, (t) => [t.textContent, t.title]);
    const [text, title] = await tagOf("service-with-a-rather-long-name-0");
    assert.equal(text, "service-with-a-rather-long-name-0.apps.an-unusually-long-example-domain-for-testing.example.net · connection refused");
    assert.ok(title.endsWith("connection refused by peer at 203.0.113.0"), title);
    await atWidths(d, "long-apps");

    for (const view of ["domains", "nodes", "status"]) {
      await go(p, d.api, `.nav[data-view=${view}]`);
      await atWidths(d, `long-${view}`, async (width) => {
        if (width !== 700 || view === "status") return;
        // Without scrolling the table: each row's last cells (status, actions) lie in the window.
        const cells = view === "domains" ? "#domains-body tbody tr:not(.stack-row) td:nth-child(5)"
          : "#nodes-body tbody td:nth-child(3), #nodes-body tbody td.actions-cell";
        assert.deepEqual(await outside(p, cells), [], `${view}: cells out of the window`);
        assert.ok((await p.$$(cells)).length >= 3);
      });
    }

    // The app detail: a job's long command is cut, and opens whole on a click or from the keys.
    await go(p, d.api, ".nav[data-view=apps]", '.app-card[data-app="shop"] .name');
    const cmd = 'xpath=//div[contains(@class,"card")][h3[text()="scheduled jobs"]]//span[contains(@class,"ellipsis")]';
    const cut = () => p.$eval(cmd, (e) => e.scrollWidth > e.clientWidth + 1);
    await atWidths(d, "long-app-detail", async () => assert.ok(await cut(), "the command is cut"));
    await p.click(cmd);
    assert.equal(await cut(), false, "a click shows it whole");
    assert.equal(await p.$eval(cmd, (e) => e.getAttribute("aria-expanded")), "true");
    await p.focus(cmd);
    await p.keyboard.press("Enter");
    assert.ok(await cut(), "Enter cuts it again");
    await p.keyboard.press("Enter");
    await atWidths(d, "long-app-detail-open", async () => assert.equal(await cut(), false));

    // Leaving the view keeps the open app, as the dashboard always did: coming back to "apps"
    // reopens it, and "← all apps" leads to the list, in view at either width.
    await go(p, d.api, ".nav[data-view=keys]", ".nav[data-view=apps]");
    assert.ok(await p.isVisible("#app-detail"));
    await atWidths(d, "apps-reopened", async () => assert.deepEqual(await outside(p, "#app-detail .link"), []));
    await go(p, d.api, "text=← all apps");
    assert.ok(await p.isVisible("#apps-list"));
  } finally { await d.done(); }
});

test("the shell and a loading state show at once, while the app list is awaited", async () => {
  for (const width of WIDTHS) {
    const api = new Api(fleet());
    const release = api.hold("GET /api/apps");
    const d = await openDashboard(api, { width });
    const p = d.page;
    try {
      await p.waitForSelector("#app:not(.hidden)", { timeout: 10000 });
      assert.ok(await p.isHidden("#login"));
      assert.ok(await p.isVisible(".sidebar .nav[data-view=apps]"));
      assert.ok(await p.isVisible("#view-overview .loading-note"), "the overview says it is loading");
      assert.equal(await p.textContent("#ov-health"), "loading…");
      assert.ok((await overflow(p)) <= 0);
      await shot(p, `shell-loading-${width}`);
      release();
      await signedIn(p, api);
      assert.ok((await p.textContent("#ov-health")).includes("issues"));
      assert.ok(await p.isHidden("#view-overview .loading-note"));
      assert.equal(api.paths("GET").filter((x) => x === "GET /api/apps").length, 1, "the app list is asked for once");
    } finally { await d.done(); }
  }
  // A token that is refused signs out from the shell, as before.
  const api = new Api(fleet());
  api.set("GET /api/apps", { status: 401, json: { error: "missing or invalid bearer token" } });
  const d = await openDashboard(api);
  try {
    await d.page.waitForSelector("#login:not(.hidden)", { timeout: 5000 });
    assert.ok(await d.page.isHidden("#app"));
  } finally { await d.done(); }
});

test("what the API answers reaches the page: an app deleted meanwhile, a refused removal", async () => {
  const routes = fleet();
  const gone = { status: 404, json: { error: 'no such app "shop"' } };
  const d = await openDashboard(routes);
  const p = d.page;
  try {
    await signedIn(p, d.api);
    await go(p, d.api, ".nav[data-view=apps]", '.app-card[data-app="shop"] .name');
    // Deleted from elsewhere while the page showed it.
    for (const r of ["POST /api/apps/shop/config", "DELETE /api/apps/shop/jobs/cleanup", "DELETE /api/apps/shop/cert"]) d.api.set(r, gone);
    const port = 'xpath=//form[contains(@class,"setting")][span[text()="port"]]';
    await p.fill(`${port}//input`, "9090");
    await p.click(`${port}//button`);
    await waitText(p, "#toasts", 'no such app "shop"');
    assert.ok(!(await p.textContent("#toasts")).includes("port saved"));
    await p.click("xpath=//div[contains(@class,'card')][h3[text()='scheduled jobs']]//button[text()='remove']");
    await p.click("#modal .danger");
    await settle(p, d.api);
    await p.click("#app-detail .tabs button:text('domains')");
    await p.click("xpath=//div[contains(@class,'card')][h3[text()='certificate']]//button[text()='remove']");
    await p.click("#modal .danger");
    await settle(p, d.api);
    const toasts = await p.$$eval("#toasts .toast.err", (ts) => ts.map((t) => t.textContent));
    assert.deepEqual(toasts, ['no such app "shop"', 'no such app "shop"', 'no such app "shop"']);
    assert.ok(!(await p.textContent("#toasts")).includes("certificate removed"));
    await atWidths(d, "app-gone");
  } finally { await d.done(); }
});
