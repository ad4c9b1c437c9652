// examples/site served by treebake-serve in Debian's chromium (headless, through
// puppeteer-core, which downloads no browser): every request answered 200, a reload
// answered 304, no console error, every image decoded, the style sheet applied, the
// script run (from its pre-compressed variant), a fetch() with Range answered 206 with
// the right bytes, nothing added to the page (no live-reload script from an archive),
// and a screenshot that is not blank.
//   node browser_test.mjs TREEBAKE TREEBAKE_SERVE SITE_FOLDER WORK_DIR
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { launchBrowser, startServer, tally } from "./harness.mjs";

const [treebake, serve, site, work] = process.argv.slice(2);
const scratch = mkdtempSync(join(work, "browser-"));
const { check, finish } = tally();

// Whether a PNG holds more than one colour: its inflated scanlines show many values.
function pngIsBlank(png) {
  const idat = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at), type = png.toString("latin1", at + 4, at + 8);
    if (type === "IDAT") idat.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const values = new Set(inflateSync(Buffer.concat(idat)));
  return values.size < 16;
}

const archive = join(scratch, "site.bin");
execFileSync(treebake, [site, archive, "-binary", "-quiet"]);
const { server, url } = await startServer(serve, [archive]);

const browser = await launchBrowser(join(scratch, "profile"));
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("console", m => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", e => errors.push(String(e)));
  page.on("requestfailed", r => errors.push(`failed: ${r.url()}`));
  let answers = [];
  page.on("response", r => answers.push({ url: r.url(), status: r.status(), headers: r.headers() }));

  await page.goto(url, { waitUntil: "networkidle0" });
  check("first load: requests seen", answers.length >= 4, JSON.stringify(answers.map(a => a.url)));
  for (const a of answers) check(`first load 200: ${a.url}`, a.status === 200, String(a.status));
  const script = answers.find(a => a.url.endsWith("/js/app.js"));
  check("script sent as its gzip variant", script?.headers["content-encoding"] === "gzip",
        JSON.stringify(script?.headers));
  const state = await page.evaluate(() => ({
    images: [...document.images].map(i => ({ src: i.src, width: i.naturalWidth })),
    maxWidth: getComputedStyle(document.body).maxWidth,
    button: getComputedStyle(document.querySelector("button")).backgroundColor,
    summary: document.getElementById("summary").textContent,
  }));
  check("images present", state.images.length > 0);
  for (const i of state.images) check(`image decoded: ${i.src}`, i.width > 0);
  check("style sheet applied", state.maxWidth === "512px" && state.button === "rgb(47, 125, 91)",
        JSON.stringify(state));
  check("script ran", state.summary === "Nothing on the list yet.", state.summary);

  const page_as_sent = await page.evaluate(async () => (await fetch("/")).text());
  check("an archive's page goes out as stored",
        page_as_sent === readFileSync(join(site, "index.html"), "utf8") && !answers.some(a => a.url.includes(".treebake")),
        page_as_sent.slice(-200));
  const part = await page.evaluate(async () => {
    const r = await fetch("js/app.js", { headers: { Range: "bytes=3-12" } });
    return { status: r.status, text: await r.text(), range: r.headers.get("content-range") };
  });
  const appJs = readFileSync(join(site, "js", "app.js"), "latin1");
  check("fetch with Range: 206", part.status === 206, JSON.stringify(part));
  check("fetch with Range: the bytes", part.text === appJs.slice(3, 13), JSON.stringify(part));

  // The driver may report the fetches' answers after the page has had them: those of
  // the reload below are its own.
  for (const end = Date.now() + 5000; Date.now() < end && !answers.some(a => a.status === 206);)
    await new Promise(resolve => setTimeout(resolve, 10));
  answers = [];
  await page.reload({ waitUntil: "networkidle0" });
  const revalidated = answers.filter(a => a.status === 304);
  check("reload answered 304", revalidated.length >= 1 && answers.every(a => a.status === 304 || a.status === 200),
        JSON.stringify(answers.map(a => [a.url, a.status])));

  check("no console error", errors.length === 0, JSON.stringify(errors));
  check("screenshot not blank", !pngIsBlank(Buffer.from(await page.screenshot({ type: "png" }))));
} finally {
  await browser.close();
  server.kill("SIGTERM");
  rmSync(scratch, { recursive: true, force: true });
}
finish();
