// The edit loop in Debian's chromium (headless, through puppeteer-core): a page from
// `treebake-serve FOLDER` with no script tag of its own gets the live-reload script
// from the server (once, also when it names the script itself) and follows edits on disk. A
// style sheet edit changes the computed style within 1 s without a reload; a save through
// a temporary file and a rename is told once; a script edit reloads the page; a file
// added is served and one removed is gone; the page's own WebSocket gets an answer.
// Images (src, srcset, a style sheet's url()) and fonts swap in place too. Style sheets
// whose names hold "%", a space or non-ASCII letters swap as any other. A
// server restarted on the same port reloads the page, which stays quiet on its console
// while the server is away.
//   node live_test.mjs TREEBAKE_SERVE WORK_DIR
import { copyFileSync, mkdirSync, mkdtempSync, renameSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startServer, tally } from "./harness.mjs";

const [serve, work] = process.argv.slice(2);
const scratch = mkdtempSync(join(work, "live-browser-"));
const { check, finish } = tally();

const site = join(scratch, "site");
const write = (name, text) => writeFileSync(join(site, name), text);
mkdirSync(join(site, "css"), { recursive: true });
mkdirSync(join(site, "js"), { recursive: true });
mkdirSync(join(site, "img"), { recursive: true });
mkdirSync(join(site, "fonts"), { recursive: true });
write("index.html", `<!DOCTYPE html><html><head><title>live</title>
<link rel="stylesheet" href="css/site.css"><script src="js/app.js"></script>
<link rel="stylesheet" href="css/100%25.css"><link rel="stylesheet" href="css/a b é.css">
<link rel="stylesheet" href="css/%2541.css">
<link rel="stylesheet" href="css/look.css">
</head><body><p id="text">hello</p><img id="pic" src="img/pic.svg"><img id="set" srcset="img/set.svg 1x, img/none.svg 2x">
<div id="bg"></div><span id="font">iiii</span></body></html>`);
// Images whose width tells which bytes are shown, and a font whose letters' width does.
const svg = (width) => `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="4"><rect width="${width}" height="4"/></svg>`;
for (const name of ["pic", "set", "bg"]) write(`img/${name}.svg`, svg(10));
const fonts = "/usr/share/fonts/truetype/dejavu";  // Debian's fonts-dejavu-core
copyFileSync(join(fonts, "DejaVuSans.ttf"), join(site, "fonts/live.ttf"));
write("css/look.css", `#bg { width: 10px; height: 4px; background-image: url("../img/bg.svg"); }
@font-face { font-family: Live; src: url(../fonts/live.ttf); }
#font { font-family: Live, monospace; font-size: 40px; }`);
write("tagged.html", `<html><head><script src="/.treebake/live.js"></script></head><body>tagged</body></html>`);
write("css/site.css", "p { color: rgb(255, 0, 0); }");
write("js/app.js", "window.version = 1;");
// Each name with the element its rule styles; "%41" would decode to "A" if told raw.
const oddNames = { "100%.css": "p", "a b é.css": "body", "%41.css": "html" };
const oddRule = (n, rgb) => `${oddNames[n]} { outline: 1px solid rgb(${rgb}); }`;
for (const n in oddNames) write(`css/${n}`, oddRule(n, "1, 1, 1"));

let { server, url } = await startServer(serve, [site]);

const browser = await launchBrowser(join(scratch, "profile"));
try {
  const page = await browser.newPage();
  const errors = [], consoleErrors = [];
  page.on("pageerror", e => errors.push(String(e)));
  page.on("console", m => { if (m.type() === "error") consoleErrors.push(m.text()); });
  await page.goto(url, { waitUntil: "networkidle0" });
  // The script's socket is open and has heard the count; every later message is kept.
  const listen = () => page.waitForFunction(() => {
    const ws = window.treebakeLive;
    if (!ws || ws.readyState !== 1) return false;
    if (!window.told) {
      window.told = [];
      ws.addEventListener("message", e => window.told.push(e.data));
    }
    return true;
  }, { timeout: 10000 });
  await listen();
  const scripts = (page) => page.evaluate(() => document.querySelectorAll('script[src*=".treebake/live.js"]').length);
  check("the script is added to a page without it", await scripts(page) === 1);
  const color = () => page.evaluate(() => getComputedStyle(document.getElementById("text")).color);
  check("style sheet applied", await color() === "rgb(255, 0, 0)", await color());

  // The page's own WebSocket to the program, and its answer.
  const answer = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/.treebake/live`);
    ws.onopen = () => ws.send("run?");
    ws.onmessage = e => { resolve(e.data); ws.close(); };
    ws.onerror = () => reject(new Error("socket failed"));
  }));
  check("the page's WebSocket is answered", /^\{"run":"[0-9a-f]{16}","swaps":\d+\}$/.test(answer), answer);

  await page.evaluate(() => { window.marker = "not reloaded"; });
  write("css/site.css", "p { color: rgb(0, 0, 255); }");
  let started = Date.now();
  const blue = await page.waitForFunction(
    () => getComputedStyle(document.getElementById("text")).color === "rgb(0, 0, 255)", { timeout: 1000 })
    .then(() => true, () => false);
  check("style sheet edit seen within 1 s", blue, `${Date.now() - started} ms, ${await color()}`);
  check("style sheet swapped without a reload", await page.evaluate(() => window.marker) === "not reloaded");

  // An editor's save: a temporary file renamed over the style sheet. Then a file the
  // page does not use, whose message comes after every message of the save.
  await page.evaluate(() => { window.told.length = 0; });
  write("css/.site.css.swp", "p { color: rgb(0, 128, 0); }");
  renameSync(join(site, "css/.site.css.swp"), join(site, "css/site.css"));
  await page.waitForFunction(() => getComputedStyle(document.getElementById("text")).color === "rgb(0, 128, 0)",
                             { timeout: 5000 });
  write("unrelated.txt", "x");
  await page.waitForFunction(() => window.told.some(m => m.includes("/unrelated.txt")), { timeout: 5000 });
  const told = await page.evaluate(() => window.told);
  check("a save by rename is told once", told.filter(m => m.includes("/css/site.css")).length === 1,
        JSON.stringify(told));
  check("still not reloaded", await page.evaluate(() => window.marker) === "not reloaded");

  // Images, by src, by srcset and through a style sheet's url(), then a font: each
  // swapped in place.
  const sent = [];
  page.on("response", r => sent.push([new URL(r.url()).pathname, r.url(), r.status()]));
  const widths = () => page.evaluate(() => ["pic", "set"].map(id => document.getElementById(id).naturalWidth).join());
  check("images shown", await widths() === "10,10", await widths());
  for (const name of ["pic", "set", "bg"]) write(`img/${name}.svg`, svg(20));
  const imagesSwapped = await page.waitForFunction(() => ["pic", "set"].every(id => document.getElementById(id).naturalWidth === 20) &&
    getComputedStyle(document.getElementById("bg")).backgroundImage.includes("treebake-live"), { timeout: 5000 })
    .then(() => true, () => false);
  check("images swapped in place", imagesSwapped, await widths());
  await page.waitForFunction(() => performance.getEntriesByType("resource").some(e => e.name.includes("bg.svg?treebake-live")),
                             { timeout: 5000 }).catch(() => {});
  check("the style sheet's image fetched anew",
        sent.some(([path, full, status]) => path === "/img/bg.svg" && full.includes("treebake-live") && status === 200),
        JSON.stringify(sent));
  const fontWidth = () => page.evaluate(async () => { await document.fonts.ready; return document.getElementById("font").offsetWidth; });
  const narrow = await fontWidth();
  copyFileSync(join(fonts, "DejaVuSansMono.ttf"), join(site, "fonts/live.ttf"));
  const fontSwapped = await page.waitForFunction((narrow) => document.getElementById("font").offsetWidth > narrow + 20,
                                                 { timeout: 5000 }, narrow).then(() => true, () => false);
  check("font swapped in place", fontSwapped, `${narrow} then ${await fontWidth()}`);
  check("images and font: no reload", await page.evaluate(() => window.marker) === "not reloaded");

  // A file added is served; one removed is gone. Fetched from outside the page: a page
  // that fetched a file reloads when it goes, as for any file it loaded.
  write("added.txt", "added");
  const fetched = async (path) => {
    const r = await fetch(new URL(path, url));
    return r.status === 200 ? await r.text() : r.status;
  };
  const until = async (what, test) => {
    const end = Date.now() + 5000;
    while (Date.now() < end) if (await test()) return true;
    check(what, false);
    return false;
  };
  check("added file served", await until("added file served", async () => await fetched("/added.txt") === "added"));
  unlinkSync(join(site, "added.txt"));
  check("removed file gone", await until("removed file gone", async () => await fetched("/added.txt") === 404));

  // Names that are escaped in URLs, both changed in one burst (one message): each swaps.
  const outlines = () => page.evaluate((selectors) =>
    selectors.map(s => getComputedStyle(document.querySelector(s)).outlineColor).join(), Object.values(oddNames));
  check("odd names applied", await outlines() === "rgb(1, 1, 1),rgb(1, 1, 1),rgb(1, 1, 1)", await outlines());
  for (const n in oddNames) write(`css/${n}`, oddRule(n, "2, 2, 2"));
  const oddSwapped = await page.waitForFunction((selectors) =>
    selectors.every(s => getComputedStyle(document.querySelector(s)).outlineColor === "rgb(2, 2, 2)"),
    { timeout: 5000 }, Object.values(oddNames)).then(() => true, () => false);
  check("names with %, space and non-ASCII swap", oddSwapped, await outlines());
  check("names with %, space and non-ASCII: no reload", await page.evaluate(() => window.marker) === "not reloaded");

  // A script edit reloads the page, which then runs the new script.
  const reloaded = page.waitForNavigation({ timeout: 5000 }).then(() => true, () => false);
  write("js/app.js", "window.version = 2;");
  check("script edit reloads", await reloaded);
  check("the new script runs", await page.evaluate(() => window.version) === 2 &&
        await page.evaluate(() => window.marker) === undefined);

  // Restarts, with a change made while the server was away: the page reloads once it
  // hears another run, and its console stays quiet meanwhile. The second restart meets a
  // page that has heard no change of its run, as the new run has told none either.
  const port = new URL(url).port;
  for (const version of [3, 4]) {
    await listen();
    consoleErrors.length = 0;
    const gone = new Promise(resolve => server.once("exit", resolve));
    server.kill("SIGTERM");
    await gone;
    await page.waitForFunction(() => window.treebakeLive.readyState === 3, { timeout: 5000 });
    write("js/app.js", `window.version = ${version};`);
    await new Promise(resolve => setTimeout(resolve, 1500));  // the page asks at least once meanwhile
    const restarted = page.waitForNavigation({ timeout: 15000 }).then(() => true, () => false);
    ({ server, url } = await startServer(serve, [site, "--port", port]));
    check(`restart ${version - 2}: the page reloads`, await restarted);
    check(`restart ${version - 2}: the page runs what changed while away`,
          await page.evaluate(() => window.version) === version);
    check(`restart ${version - 2}: quiet console while the server was away`, consoleErrors.length === 0,
          JSON.stringify(consoleErrors));
  }

  // A page that names the script itself gets no second one.
  const tagged = await browser.newPage();
  await tagged.goto(new URL("/tagged.html", url).href, { waitUntil: "networkidle0" });
  check("a page with the script gets no second one", await scripts(tagged) === 1);
  check("no page error", errors.length === 0, JSON.stringify(errors));
} finally {
  await browser.close();
  server.kill("SIGTERM");
  rmSync(scratch, { recursive: true, force: true });
}
finish();
