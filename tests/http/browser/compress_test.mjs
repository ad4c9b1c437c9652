// Bytes a page load moves in Debian's chromium: the same site from treebake-serve with an
// archive packed with -compress (twins), from one packed without (compressed by the
// server itself), and from the serve package (gzip on the fly), in the same run. Each
// treebake load must move fewer bytes than serve's, and show the same page.
//   node compress_test.mjs TREEBAKE TREEBAKE_SERVE SITE_FOLDER WORK_DIR
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer, tally } from "./harness.mjs";

const [treebake, serve, site, work] = process.argv.slice(2);
const scratch = mkdtempSync(join(work, "compress-"));
const { check, finish } = tally();

function freePort() {
  return new Promise(resolve => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Waits for what a server brings about; the bound only matters on failure.
async function eventually(what, done) {
  const until = Date.now() + 60000;
  while (!(await done().catch(() => false))) {
    if (Date.now() > until) throw new Error(`timed out: ${what}`);
    await new Promise(r => setTimeout(r, 20));
  }
}

// serve from the browser test's own node_modules, with no update check (no network).
async function startPeer(folder) {
  const port = await freePort();
  const main = join(dirname(fileURLToPath(import.meta.url)), "node_modules/serve/build/main.js");
  const peer = spawn(process.execPath, [main, "-l", `tcp://127.0.0.1:${port}`, "-n", "-L", folder],
                     { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env, NO_UPDATE_CHECK: "1" } });
  process.on("exit", () => peer.kill("SIGTERM"));
  const url = `http://127.0.0.1:${port}/`;
  await eventually("serve listening", async () => (await fetch(url)).ok);
  return { peer, url };
}

// One load with an empty cache: the bytes received for every request (CDP's
// encodedDataLength: headers and body as they came over the wire) and what the page shows.
async function load(browser, url) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  let bytes = 0, requests = 0;
  const encodings = {};
  cdp.on("Network.responseReceived", e => {
    encodings[new URL(e.response.url).pathname] = e.response.headers["content-encoding"] ||
                                                   e.response.headers["Content-Encoding"] || "";
  });
  cdp.on("Network.loadingFinished", e => { bytes += e.encodedDataLength; requests++; });
  await page.goto(url, { waitUntil: "networkidle0" });
  const shown = await page.evaluate(() => ({
    summary: document.getElementById("summary")?.textContent,
    maxWidth: getComputedStyle(document.body).maxWidth,
    images: [...document.images].map(i => i.naturalWidth),
  }));
  await context.close();
  return { bytes, requests, encodings, shown };
}

const twins = join(scratch, "twins.bin"), plain = join(scratch, "plain.bin");
execFileSync(treebake, [site, twins, "-binary", "-quiet", "-compress"]);
execFileSync(treebake, [site, plain, "-binary", "-quiet"]);
const packed = await startServer(serve, [twins]);
const made = await startServer(serve, [plain]);
const peer = await startPeer(site);
// The server's own forms are made off the answer path: wait until the style sheet's is there.
await eventually("compressed answers from the plain archive", async () =>
  (await fetch(made.url + "css/Style.css", { headers: { "Accept-Encoding": "br" } })).headers.get("content-encoding") === "br");

const browser = await launchBrowser(join(scratch, "profile"));
try {
  const peerLoad = await load(browser, peer.url);
  for (const [label, server] of [["packed with twins", packed], ["compressed by the server", made]]) {
    const ours = await load(browser, server.url);
    check(`${label}: fewer bytes than serve`, ours.bytes < peerLoad.bytes,
          `${ours.bytes} against ${peerLoad.bytes}`);
    check(`${label}: the same requests`, ours.requests === peerLoad.requests, `${ours.requests} against ${peerLoad.requests}`);
    check(`${label}: the same page`, JSON.stringify(ours.shown) === JSON.stringify(peerLoad.shown),
          `${JSON.stringify(ours.shown)} against ${JSON.stringify(peerLoad.shown)}`);
    check(`${label}: page and style sheet in brotli`, ours.encodings["/"] === "br" && ours.encodings["/css/Style.css"] === "br",
          JSON.stringify(ours.encodings));
    console.log(`${label}: ${ours.bytes} bytes, serve ${peerLoad.bytes} (${(ours.bytes / peerLoad.bytes).toFixed(2)}x)`);
  }
  check("the page ran", peerLoad.shown.summary === "Nothing on the list yet.", JSON.stringify(peerLoad.shown));
} finally {
  await browser.close();
  for (const s of [packed.server, made.server, peer.peer]) s.kill("SIGTERM");
}
finish();
