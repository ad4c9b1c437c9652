// Bytes a page load moves in Debian's chromium: the same site from treebake-serve with an
// archive packed with -compress (twins), from one packed without (compressed by the
// server itself), and from the serve package (gzip on the fly), in the same run. Each
// treebake load must move fewer bytes than serve's, and show the same page.
//   node compress_test.mjs TREEBAKE TREEBAKE_SERVE SITE_FOLDER WORK_DIR
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startServer, tally } from "./harness.mjs";
import { eventually, loadBytes, startServePeer } from "./page_bytes.mjs";

const [treebake, serve, site, work] = process.argv.slice(2);
const scratch = mkdtempSync(join(work, "compress-"));
const { check, finish } = tally();

const show = page => page.evaluate(() => ({
  summary: document.getElementById("summary")?.textContent,
  maxWidth: getComputedStyle(document.body).maxWidth,
  images: [...document.images].map(i => i.naturalWidth),
}));
const load = (browser, url) => loadBytes(browser, url, show);

const twins = join(scratch, "twins.bin"), plain = join(scratch, "plain.bin");
execFileSync(treebake, [site, twins, "-binary", "-quiet", "-compress"]);
execFileSync(treebake, [site, plain, "-binary", "-quiet"]);
const packed = await startServer(serve, [twins]);
const made = await startServer(serve, [plain]);
const peer = await startServePeer(site);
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
