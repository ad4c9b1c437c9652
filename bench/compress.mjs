// The compression benchmark's browser and HTTP parts (bench/compress.bench.sh).
//   node compress.mjs pages TREEBAKE TREEBAKE_SERVE WORK NAME=FOLDER...
//     bytes one page load moves in Debian's chromium, median of 3 alternated loads each:
//     treebake-serve with an archive packed with -compress, with one packed without
//     (compressed by the server), and serve; one line per site: "name twins made serve".
//   node compress.mjs startup TREEBAKE_SERVE ARCHIVE NAMES_FILE FOLDER
//     treebake-serve on an archive packed without twins: milliseconds from the start to
//     the first answer, and to the moment every name in NAMES_FILE answers brotli, with
//     the processor time it had used by then; serve on the folder: to its first answer.
//     One line: "first all_compressed pending serve_first cpu_ms".
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startServer } from "../tests/http/browser/harness.mjs";
import { eventually, freePort, loadBytes, startServePeer } from "../tests/http/browser/page_bytes.mjs";

const [mode, ...args] = process.argv.slice(2);
process.setMaxListeners(0);  // each server started adds an exit listener
const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Names that got a brotli twin: the files brotli pays for, which the server compresses too.
function twinned(progress) {
  return progress.split("\n").map(l => l.match(/^(.*)\.br \d+$/)).filter(Boolean).map(m => m[1]);
}

async function allCompressed(url, names, seconds) {
  let pending = names;
  const until = Date.now() + seconds * 1000;
  while (pending.length && Date.now() < until) {
    const still = [];
    for (let i = 0; i < pending.length; i += 32) {
      const batch = pending.slice(i, i + 32);
      const answers = await Promise.all(batch.map(n =>
        fetch(url + n.split("/").map(encodeURIComponent).join("/"), { method: "HEAD", headers: { "Accept-Encoding": "br" } })
          .then(r => r.headers.get("content-encoding") === "br").catch(() => false)));
      batch.forEach((n, k) => { if (!answers[k]) still.push(n); });
    }
    pending = still;
    if (pending.length) await new Promise(r => setTimeout(r, 10));
  }
  return pending.length;
}

if (mode === "pages") {
  const [treebake, serve, work, ...sites] = args;
  const browser = await launchBrowser(mkdtempSync(join(work, "profile-")));
  try {
    for (const spec of sites) {
      const [name, folder] = spec.split("=");
      const twins = join(work, `${name}-twins.bin`), plain = join(work, `${name}-plain.bin`);
      const progress = execFileSync(treebake, [folder, twins, "-binary", "-compress"]).toString();
      execFileSync(treebake, [folder, plain, "-binary", "-quiet"]);
      const packed = await startServer(serve, [twins]);
      const made = await startServer(serve, [plain]);
      const peer = await startServePeer(folder);
      await allCompressed(made.url, twinned(progress), 30);
      const bytes = { twins: [], made: [], serve: [] };
      for (let round = 0; round < 3; round++)
        for (const [key, url] of [["twins", packed.url], ["made", made.url], ["serve", peer.url]])
          bytes[key].push((await loadBytes(browser, url)).bytes);
      console.log(`${name} ${median(bytes.twins)} ${median(bytes.made)} ${median(bytes.serve)}`);
      for (const s of [packed.server, made.server, peer.peer]) s.kill("SIGTERM");
    }
  } finally {
    await browser.close();
  }
} else if (mode === "startup") {
  const [serve, archive, namesFile, folder] = args;
  const names = readFileSync(namesFile, "utf8").split("\n").filter(Boolean);
  const port = await freePort();
  const t0 = performance.now();
  const server = spawn(serve, [archive, "--port", String(port)], { stdio: ["ignore", "ignore", "inherit"] });
  process.on("exit", () => server.kill("SIGTERM"));
  const url = `http://127.0.0.1:${port}/`;
  await eventually("treebake-serve answering", async () => (await fetch(url, { method: "HEAD" })).status < 500, 30);
  const first = performance.now() - t0;
  const pending = await allCompressed(url, names, 20);
  const all = performance.now() - t0;
  // The server's processor time so far (user and system, in clock ticks of 10 ms): what
  // the forms cost whatever else the machine runs.
  const stat = readFileSync(`/proc/${server.pid}/stat`, "utf8").split(") ")[1].split(" ");
  const cpu = (Number(stat[11]) + Number(stat[12])) * 10;
  server.kill("SIGTERM");
  const p0 = performance.now();
  const peer = await startServePeer(folder);
  const peerFirst = performance.now() - p0;
  peer.peer.kill("SIGTERM");
  console.log(`${first.toFixed(0)} ${all.toFixed(0)} ${pending} ${peerFirst.toFixed(0)} ${cpu}`);
}
process.exit(0);
