// What the compression test and benchmark share: the serve package as a peer, and the
// bytes one page load moves in the browser.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function freePort() {
  return new Promise(resolve => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Waits for what a server brings about; the bound only matters on failure.
export async function eventually(what, done, seconds = 60) {
  const until = Date.now() + seconds * 1000;
  while (!(await done().catch(() => false))) {
    if (Date.now() > until) throw new Error(`timed out: ${what}`);
    await new Promise(r => setTimeout(r, 20));
  }
}

// serve (gzip on the fly) from the browser tests' own node_modules, with no update check
// (no network); resolves once it answers.
export async function startServePeer(folder) {
  const port = await freePort();
  const main = join(dirname(fileURLToPath(import.meta.url)), "node_modules/serve/build/main.js");
  const peer = spawn(process.execPath, [main, "-l", `tcp://127.0.0.1:${port}`, "-n", "-L", folder],
                     { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env, NO_UPDATE_CHECK: "1" } });
  process.on("exit", () => peer.kill("SIGTERM"));
  const url = `http://127.0.0.1:${port}/`;
  await eventually("serve listening", async () => (await fetch(url)).status < 500);
  return { peer, url };
}

// One load with an empty cache, in a context of its own: the bytes received for every
// request (CDP's encodedDataLength: headers and body as they came over the wire), the
// requests, each path's Content-Encoding, and what show(page) reads of the page.
export async function loadBytes(browser, url, show = async () => null) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  let bytes = 0, requests = 0;
  const encodings = {};
  cdp.on("Network.responseReceived", e => {
    const h = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    encodings[new URL(e.response.url).pathname] = h["content-encoding"] || "";
  });
  cdp.on("Network.loadingFinished", e => { bytes += e.encodedDataLength; requests++; });
  await page.goto(url, { waitUntil: "networkidle0", timeout: 60000 });
  const shown = await show(page);
  await context.close();
  return { bytes, requests, encodings, shown };
}
