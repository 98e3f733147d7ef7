// A fleet as the API would describe it: enough of every answer to draw each view fully.
// XSS holds markup that would run if any value reached the page as markup.
export const XSS = `<img src=x onerror="window.__xss=1">`;
export const NOW = new Date("2026-03-10T12:00:00Z");

const day = (i, uptime, probes) => ({ day: new Date(Date.UTC(2026, 1, 9 + i)).toISOString().slice(0, 10), uptime, probes });
const days = (fn) => Array.from({ length: 30 }, (_, i) => fn(i));
const sample = (i, node, containers) => ({ time: new Date(NOW - (10 - i) * 60000).toISOString(), node, containers });

export function fleet() {
  return {
    "GET /api/apps": { json: [
      { name: "shop", status: "running", url: "https://shop.apps.example.net", node: "node-2", services: ["postgres"], domains: ["shop.example.com"], stack: "store", lastDeploy: "2026-03-09T18:20:00+01:00" },
      { name: "shop-worker", status: "deploying", url: "https://shop-worker.apps.example.net", stack: "store" },
      { name: "blog", status: "running", url: "https://blog.apps.example.net", services: [], domains: [] },
      { name: "stavelin-dl", status: "running", url: "", system: true },
    ] },
    "GET /api/status": { json: {
      containers: [
        { name: "stavelin-traefik", status: "Up 3 days", image: "traefik:v3.1", cpu: "0.40%", mem: "38MiB / 3.8GiB" },
        { name: "stavelin-registry", status: "Up 3 days", image: "registry:2", cpu: "0.01%", mem: "12MiB / 3.8GiB" },
        { name: "stavelin-socket-proxy", status: "Exited (1) 2 hours ago", image: "socket-proxy:1", cpu: "", mem: "" },
        { name: "app-blog", status: "Up 2 hours", image: "blog:abc123", cpu: "1.20%", mem: "80MiB / 3.8GiB" },
      ],
      docker: true, appsDomain: "apps.example.net",
      dataServices: [{ name: "postgres", container: "stavelin-postgres", status: "running", node: "node-2" },
        { name: "redis", container: "stavelin-redis", status: "exited", node: "node-2" }],
      fleet: [{ name: "stavelin-postgres", status: "Up 5 days", image: "stavelin-postgres:15" }],
    } },
    "GET /api/nodes/status": { json: {
      nodes: [
        { node: { name: "node-2", address: "deploy@100.64.0.2", port: 22 }, reachable: true, docker: true, diskPct: 91, diskAvail: "4.1G", apps: ["shop"] },
        { node: { name: "node-3", address: "deploy@100.64.0.3", port: 22 }, reachable: false, docker: false, diskPct: 0, diskAvail: "" },
      ],
      controlDisk: { pct: 42, avail: "31G" },
    } },
    "GET /api/backup/log": { text: "backup: starting\nbackup: dumped shop\nbackup: done in 14s\n12 snapshots\n" },
    "GET /api/config": { json: { appsDomain: "apps.example.net", acmeEmail: "ops@example.net", httpPort: 80, httpsPort: 443, backupHour: 3, dataNode: "node-2", defaultNode: "",
      secrets: { cfToken: true, restic: false, s3mirror: false, garageBackupKey: true } } },
    "GET /api/probe": { json: { shop: { ok: true, status: 200, ms: 41 }, blog: { ok: false, status: 502, ms: 12, failedHosts: ["blog.example.org"] } } },
    "GET /api/backup/coverage": { json: [{ app: "shop", dump: true, ageHours: 30.2, fresh: false }, { app: "blog", dump: false, ageHours: 0, fresh: false }] },
    "GET /api/nodes": { json: [
      { name: "control", address: "local", port: 0, publicIP: "203.0.113.5", type: "cpx22" },
      { name: "node-2", address: "deploy@100.64.0.2", port: 22, type: "cpx32" },
      { name: "node-3", address: "deploy@100.64.0.3", port: 2222, reserved: true },
    ] },
    "GET /api/nodes/types": { json: { diskGBMonthly: 0.05, arch: "x86", types: [
      { name: "cpx12", cores: 1, memory: 2, disk: 40, monthly: { fsn1: 4.99, nbg1: 4.99 } },
      { name: "cpx22", cores: 2, memory: 4, disk: 40, monthly: { fsn1: 7.99 } },
      { name: "cx23", cores: 2, memory: 4, disk: 40, monthly: { fsn1: 4.49 } },
      { name: "cx24m", cores: 2, memory: 8, disk: 80, monthly: { fsn1: 9.49 } },
      { name: "cpx32", cores: 4, memory: 8, disk: 160, monthly: { fsn1: 14.99 } },
      { name: "cx53", cores: 16, memory: 32, disk: 320, monthly: { hel1: 38.5 } },
    ] } },
    "GET /api/nodes/reboot-required": { json: ["node-2"] },
    "GET /api/metrics": { json: Array.from({ length: 6 }, (_, i) => [
      sample(i, "", { "stavelin-traefik": { cpu: `${0.2 + i * 0.1}%`, mem: "1.0%" }, "app-blog": { cpu: `${i}%`, mem: `${10 + i}%` } }),
      sample(i, "node-2", { "app-shop": { cpu: `${(i * 1.5).toFixed(2)}%`, mem: `${20 + i}.5%` } }),
    ]).flat() },
    "GET /api/uptime/summary": { json: [
      { app: "blog", probes: 40000, uptime: 99.123, avgMs: 88, up: false, since: "2026-02-08", days: days((i) => (i < 3 ? day(i, 0, 0) : day(i, i === 20 ? 96 : i === 25 ? 60 : 100, 1440))) },
      { app: "shop", probes: 43000, uptime: 100, avgMs: 41, up: true, since: "2026-02-08", days: days((i) => day(i, 100, 1440)) },
    ] },
    "GET /api/audit": { json: [
      { time: "2026-03-10T09:15:02.5Z", source: "api", action: "POST /api/apps", status: 201 },
      { time: "2026-03-10T09:16:00Z", source: "pipeline", action: "deploy shop abc1234", status: 0 },
      { time: "2026-03-10T10:01:00Z", source: "nodes", action: "scale node-3 to cpx32 (disk=false)", detail: `hcloud: ${XSS}`, status: 1 },
      { time: "2026-03-10T11:00:00Z", source: "api", action: `DELETE /api/keys/${XSS}`, status: 400 },
    ] },
    "GET /api/domains": { json: [
      { app: "blog", host: "blog.apps.example.net", kind: "wildcard", cert: "auto" },
      { app: "blog", host: "blog.example.org", kind: "app", cert: "auto", proxy: true },
      { app: "shop", host: "files.example.com", kind: "download", cert: "custom" },
      { app: "shop", host: "shop.apps.example.net", kind: "wildcard", cert: "custom" },
      { app: "shop", host: "shop.example.com", kind: "app", cert: "custom", proxy: true },
      { app: "shop-worker", host: "worker.example.com", kind: "app", cert: "auto" },
    ] },
    "GET /api/certs": { json: { certs: [{ name: "shop", hosts: ["shop.example.com", "files.example.com"], expires: new Date(+NOW + 36 * 3600 * 1000).toISOString() }], default: false } },
    "GET /api/domains/probe": { json: { "blog.apps.example.net": { ok: true, status: 200, ms: 33 }, "blog.example.org": { ok: false, status: 502, ms: 20 },
      "files.example.com": { ok: false, status: 0, ms: 5000, error: "timeout" }, "shop.apps.example.net": { ok: true, status: 200, ms: 41 },
      "shop.example.com": { ok: true, status: 301, ms: 12 }, "worker.example.com": { ok: true, status: 404, ms: 9 } } },
    "GET /api/keys": { json: [
      { name: "laptop", fingerprint: "SHA256:q1w2e3r4t5y6u7i8o9p0aSdFgHjKlZxCvBnM1234567", apps: null },
      { name: "ci", fingerprint: "SHA256:Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0FeDcBa98765432", apps: ["shop", "shop-worker"] },
    ] },
    "GET /api/backup/snapshots": { text: "ID        Time                 Host\n4f1c2a9b  2026-03-10 03:00:12  control\n" },
    "GET /api/backup/verify/log": { status: 404, json: { error: "no verify run yet" } },
    "GET /api/backup/verify-pitr/log": { text: "" },
    "GET /api/backup/dumps": { json: [{ app: "shop", size: 1536000, time: "2026-03-10 03:00" }] },
    "GET /api/backup/scratch-dbs": { json: ["shop_restored", "shop_old_20260301-040506", "blog-old-20260201-040506"] },
    // the app detail of shop
    "GET /api/apps/shop/env": { json: ["DATABASE_URL", "SECRET_KEY", "S3_BUCKET"] },
    "GET /api/apps/shop/config": { json: { node: "node-2", stack: "store", port: 8080, memoryMB: 768 } },
    "GET /api/apps/shop/domains": { json: [{ host: "shop.example.com", kind: "app", proxy: true }, { host: "files.example.com", kind: "download", proxy: false }] },
    "GET /api/apps/shop/cert": { json: { certs: [{ name: "shop", hosts: ["shop.example.com", "files.example.com"], expires: new Date(+NOW + 36 * 3600 * 1000).toISOString() }], custom: true, default: false } },
    "GET /api/apps/shop/jobs": { json: [{ name: "cleanup", schedule: "0 3 * * *", cmd: `sh -c 'echo ${XSS}'` }] },
    "GET /api/apps/shop/jobs/cleanup/log": { text: `ran at 03:00\n${XSS}\n` },
    "GET /api/apps/shop/disk": { json: { images: 3, bytes: 1536 * 1048576 } },
    "GET /api/apps/shop/deploys": { json: [75, 42, 0, 61, 30, 20, 10].map((d, i) => ({ sha: `abc${i}def${i}01`, time: new Date(NOW - i * 86400000).toISOString(), ...(d ? { durationSec: d } : {}), ...(i === 2 ? { failed: true } : {}), ...(i === 0 ? { live: true } : {}) })) },
    "GET /api/apps/shop/logs": { text: `#1 building\nStep 2: RUN echo ${XSS}\nSuccessfully built 0123456789ab\n` },
    "GET /api/apps/shop/runtime-logs": { text: "listening on :8080\n" },
  };
}
