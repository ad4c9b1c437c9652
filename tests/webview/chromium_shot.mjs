// The screenshot Chromium takes of a folder's index page over HTTP, served by
// treebake-serve, at the webview test's window size: what the webview's rendering of
// the same page through its scheme is compared with.
//   node chromium_shot.mjs TREEBAKE_SERVE FOLDER OUT_PNG WIDTH HEIGHT
import { mkdtempSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { launchBrowser, startServer } from "../http/browser/harness.mjs";

const [serve, folder, out, width, height] = process.argv.slice(2);
const { url } = await startServer(serve, [folder]);
const browser = await launchBrowser(mkdtempSync(join(dirname(out), "profile-")));
try {
  const page = await browser.newPage();
  await page.setViewport({ width: Number(width), height: Number(height) });
  await page.goto(url, { waitUntil: "load", timeout: 120000 });  // a loaded machine is slow, not wrong
  writeFileSync(out, await page.screenshot({ type: "png" }));
} finally {
  await browser.close();
}
process.exit(0);
