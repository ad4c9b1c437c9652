// The edit loop in Debian's chromium: from the save of a file to the page showing it,
// for `treebake-serve FOLDER` and Vite's dev server, each on its own copy of the same
// small site, one page open on each. A style sheet edit (swapped in place by both) is
// applied when the page's computed style shows it; a script edit (a reload for both)
// when the new script has run. Edits alternate between the servers, the one first
// changing each round; every save is a plain in-place write, as editors do.
//   node edit_loop.mjs TREEBAKE_SERVE [EDITS]
// Prints one line per edit kind and server (median and max over EDITS saves), then the
// ratios of treebake-serve to Vite.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = dirname(fileURLToPath(import.meta.url));
const [serve, editsText] = process.argv.slice(2);
const edits = Number(editsText || 20);
const scratch = mkdtempSync(join(tmpdir(), "edit-loop-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGTERM");
  rmSync(scratch, { recursive: true, force: true });
});

const rgb = (n) => `rgb(${n % 250}, ${(n >> 3) % 250}, 7)`;
const css = (n) => `#probe { color: ${rgb(n)}; }\nbody { font: 16px sans-serif; }\n`;
const js = (n) => `window.appVersion = ${n};\nwindow.ranAt = performance.timeOrigin + performance.now();\n`;
function makeSite(name) {
  const site = join(scratch, name);
  mkdirSync(join(site, "css"), { recursive: true });
  mkdirSync(join(site, "js"), { recursive: true });
  writeFileSync(join(site, "index.html"), `<!DOCTYPE html><html><head><meta charset="utf-8"><title>edit loop</title>
<link rel="stylesheet" href="/css/style.css"><script type="module" src="/js/app.js"></script></head>
<body><p id="probe">The edit loop</p></body></html>`);
  writeFileSync(join(site, "css/style.css"), css(0));
  writeFileSync(join(site, "js/app.js"), js(0));
  return site;
}

const freePort = () => new Promise((resolve) => {
  const s = createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});
// Starts a server; resolves with its URL once it prints one.
function start(command, args, pattern) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_COLOR: "1" } });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = "";
    const read = (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolve(m[1]);
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.on("exit", (code) => reject(new Error(`${command} exited with ${code}: ${out}`)));
  });
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
}

const servers = [];
const tbSite = makeSite("treebake");
servers.push({ name: "treebake-serve", site: tbSite, url: await start(serve, [tbSite], / at (http:\S+)\n/) });
const viteSite = makeSite("vite");
const vitePort = await freePort();
const viteBin = join(here, "node_modules/vite/bin/vite.js");
servers.push({
  name: "Vite " + JSON.parse(execFileSync("node", ["-p", `JSON.stringify(require(${JSON.stringify(join(here, "node_modules/vite/package.json"))}).version)`]).toString()),
  site: viteSite,
  url: await start("node", [viteBin, "serve", viteSite, "--host", "127.0.0.1", "--port", String(vitePort), "--strictPort",
                            "--clearScreen", "false", "--logLevel", "info"], /Local:\s+(http:\S+)/),
});

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--disable-background-timer-throttling",
              "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
              `--user-data-dir=${join(scratch, "profile")}`];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: findChromium(), args, headless: true });
const now = () => performance.timeOrigin + performance.now();

for (const s of servers) {
  s.page = await browser.newPage();
  await s.page.goto(s.url, { waitUntil: "networkidle0" });
  s.times = { css: [], js: [] };
  s.count = 0;
}

// The page polls its computed style in a loop of tasks (no timer clamp), so the time
// is that of the first task after the new rule applies.
async function cssEdit(s) {
  const n = ++s.count;
  await s.page.bringToFront();
  const want = rgb(n);
  await s.page.evaluate((color) => {
    const el = document.getElementById("probe");
    window.applied = new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        if (getComputedStyle(el).color === color) resolve(performance.timeOrigin + performance.now());
        else channel.port2.postMessage(0);
      };
      channel.port2.postMessage(0);
    });
  }, want);
  const saved = now();
  writeFileSync(join(s.site, "css/style.css"), css(n));
  const applied = await Promise.race([s.page.evaluate(() => window.applied),
                                      new Promise((_, reject) => setTimeout(() => reject(new Error(`${s.name}: css ${want} never applied`)), 10000))]);
  s.times.css.push(applied - saved);
}

async function jsEdit(s) {
  const n = 100000 + ++s.count;
  await s.page.bringToFront();
  const saved = now();
  writeFileSync(join(s.site, "js/app.js"), js(n));
  await s.page.waitForFunction((n) => window.appVersion === n, { timeout: 10000, polling: "mutation" }, n)
    .catch(() => s.page.waitForFunction((n) => window.appVersion === n, { timeout: 10000 }, n));
  s.times.js.push(await s.page.evaluate(() => window.ranAt) - saved);
  await s.page.waitForNetworkIdle({ idleTime: 50 }).catch(() => {});
}

// One edit of each kind on each server unmeasured, then the rounds.
for (const s of servers) { await cssEdit(s); await jsEdit(s); s.times = { css: [], js: [] }; }
for (let round = 0; round < edits; ++round) {
  const order = round % 2 ? [...servers].reverse() : servers;
  for (const s of order) await cssEdit(s);
  for (const s of order) await jsEdit(s);
}
await browser.close();

const median = (a) => { const b = [...a].sort((x, y) => x - y); return b.length % 2 ? b[b.length >> 1] : (b[b.length / 2 - 1] + b[b.length / 2]) / 2; };
const max = (a) => Math.max(...a);
const [tb, vite] = servers;
console.log(`| edit | ${tb.name} median ms | max ms | ${vite.name} median ms | max ms | ratio median | ratio max |`);
console.log("|---|---:|---:|---:|---:|---:|---:|");
for (const [kind, label] of [["css", "CSS (style sheet swapped in place)"], ["js", "JS (page reload)"]]) {
  const a = tb.times[kind], b = vite.times[kind];
  console.log(`| ${label} | ${median(a).toFixed(1)} | ${max(a).toFixed(1)} | ${median(b).toFixed(1)} | ${max(b).toFixed(1)} | ` +
              `${(median(a) / median(b)).toFixed(2)} | ${(max(a) / max(b)).toFixed(2)} |`);
}
process.exit(0);
