// A built web app, as bundlers lay one out (a page, content-hashed modules, a _headers
// file), packed and served by treebake-serve --spa in Debian's chromium: a deep link of
// its history router loads and reloads; a missing script is a 404 with no console error
// beyond that one; the page made cross-origin isolated by its _headers rule can make a
// SharedArrayBuffer (a page the rule leaves out cannot); the hashed modules come
// "immutable" and a reload takes them from the cache unasked, while the page is
// "no-cache" and revalidated.
//   node web_app_test.mjs TREEBAKE TREEBAKE_SERVE WORK_DIR
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startServer, tally } from "./harness.mjs";

const [treebake, serve, work] = process.argv.slice(2);
const scratch = mkdtempSync(join(work, "web-app-"));
const { check, finish } = tally();

const app = join(scratch, "dist");
const files = {
  "index.html": `<!DOCTYPE html><meta charset="utf-8"><link rel="icon" href="data:,"><title>app</title>
<nav><a data-route href="/">home</a> <a data-route href="/settings/profile">profile</a></nav>
<main id="view"></main>
<script type="module" src="/assets/index-BxY7k2Qd.js"></script>`,
  "assets/index-BxY7k2Qd.js": `import { views } from "./views-a1B2c3D4.js";
function render() { document.getElementById("view").textContent = views[location.pathname] ?? "no such view"; }
document.addEventListener("click", e => {
  const link = e.target.closest("a[data-route]");
  if (!link) return;
  e.preventDefault();
  history.pushState(null, "", link.href);
  render();
});
addEventListener("popstate", render);
render();
window.rendered = true;`,
  "assets/views-a1B2c3D4.js": `export const views = { "/": "home", "/settings/profile": "profile settings" };`,
  "plain.html": `<!DOCTYPE html><meta charset="utf-8"><link rel="icon" href="data:,"><title>plain</title><p>not isolated</p>`,
  // The app's page, wherever the router put it, may use SharedArrayBuffer.
  "_headers": `# isolation for the app's threads
/index.html
  Cross-Origin-Opener-Policy: same-origin
  Cross-Origin-Embedder-Policy: require-corp
`,
};
for (const [name, text] of Object.entries(files)) {
  mkdirSync(join(app, name, ".."), { recursive: true });
  writeFileSync(join(app, name), text);
}
const archive = join(scratch, "app.bin");
execFileSync(treebake, [app, archive, "-binary", "-quiet"]);
const { server, url } = await startServer(serve, [archive, "--spa"]);
const origin = url.replace(/\/$/, "");

const browser = await launchBrowser(join(scratch, "profile"));
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("console", m => { if (m.type() === "error") errors.push({ text: m.text(), url: m.location()?.url ?? "" }); });
  page.on("pageerror", e => errors.push({ text: String(e), url: "" }));
  let answers = [];
  page.on("response", r => answers.push({ path: new URL(r.url()).pathname, status: r.status(), cached: r.fromCache(),
                                          headers: r.headers() }));
  const view = () => page.$eval("#view", e => e.textContent);

  // A shared link straight to a client-side route.
  const deep = await page.goto(`${origin}/settings/profile`, { waitUntil: "networkidle0" });
  check("deep link: 200", deep.status() === 200, String(deep.status()));
  check("deep link: the router ran", await view() === "profile settings", await view());
  check("deep link: page no-cache", deep.headers()["cache-control"] === "no-cache", JSON.stringify(deep.headers()));
  for (const a of answers.filter(a => a.path.startsWith("/assets/")))
    check(`hashed ${a.path}: immutable`, a.headers["cache-control"] === "public, max-age=31536000, immutable",
          JSON.stringify(a.headers));
  check("both modules loaded", answers.filter(a => a.path.startsWith("/assets/") && a.status === 200).length === 2,
        JSON.stringify(answers.map(a => [a.path, a.status])));

  // Isolation by the rule: on the route (answered with index.html) and nowhere else.
  const isolated = await page.evaluate(() => ({
    isolated: crossOriginIsolated,
    shared: (() => { try { return new SharedArrayBuffer(16).byteLength; } catch (e) { return String(e); } })(),
  }));
  check("rule made the page cross-origin isolated", isolated.isolated === true, JSON.stringify(isolated));
  check("SharedArrayBuffer made", isolated.shared === 16, JSON.stringify(isolated));

  // Navigating in the app, then reloading where the router went.
  await page.goto(`${origin}/`, { waitUntil: "networkidle0" });
  await page.click('a[href="/settings/profile"]');
  check("pushState route rendered", await view() === "profile settings" && page.url() === `${origin}/settings/profile`,
        page.url());
  answers = [];
  const reloaded = await page.reload({ waitUntil: "networkidle0" });
  check("reload on the route: 200 or 304", [200, 304].includes(reloaded.status()), String(reloaded.status()));
  check("reload on the route: the router ran", await view() === "profile settings", await view());
  const modules = answers.filter(a => a.path.startsWith("/assets/"));
  check("reload: hashed modules from the cache, unasked", modules.length === 2 && modules.every(a => a.cached && a.status === 200),
        JSON.stringify(modules));

  // A missing script under the app: 404, never the page. Its answer and its console
  // line reach this process after the page's onerror, so both are awaited.
  const before = errors.length;
  const goneAt = "/assets/gone-Zz9Yy8Xx.js";
  const goneAnswer = page.waitForResponse(r => new URL(r.url()).pathname === goneAt, { timeout: 30000 });
  const missing = await page.evaluate(src => new Promise(done => {
    const s = document.createElement("script");
    s.type = "module";
    s.src = src;
    s.onload = () => done("loaded");
    s.onerror = () => done("error");
    document.head.append(s);
  }), goneAt);
  check("missing script fails to load", missing === "error", missing);
  const gone = await goneAnswer;
  check("missing script: 404 as text", gone.status() === 404 && gone.headers()["content-type"].startsWith("text/plain"),
        JSON.stringify([gone.status(), gone.headers()]));
  for (let waited = 0; !errors.slice(before).some(e => e.url.endsWith(goneAt)) && waited < 30000; waited += 50)
    await new Promise(r => setTimeout(r, 50));
  const after = errors.slice(before);
  check("missing script: only its 404 in the console",
        after.length === 1 && after[0].text.includes("404") && after[0].url.endsWith(goneAt), JSON.stringify(after));
  check("no other console error", before === 0, JSON.stringify(errors));

  // A page the rule leaves out is not isolated.
  await page.goto(`${origin}/plain.html`, { waitUntil: "networkidle0" });
  const plain = await page.evaluate(() => ({ isolated: crossOriginIsolated, shared: typeof SharedArrayBuffer }));
  check("page without the rule: not isolated", plain.isolated === false, JSON.stringify(plain));
} finally {
  await browser.close();
  server.kill("SIGTERM");
  rmSync(scratch, { recursive: true, force: true });
}
finish();
