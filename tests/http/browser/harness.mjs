// What the browser tests share: a tally of checks, treebake-serve started on a free port,
// and Debian's chromium launched headless through puppeteer-core (which downloads no
// browser).
import { spawn, execFileSync } from "node:child_process";
import puppeteer from "puppeteer-core";

export function tally() {
  const t = { passed: 0, failed: 0 };
  t.check = (what, ok, detail = "") => {
    if (ok) t.passed++;
    else { t.failed++; console.log(`FAIL: ${what} ${detail}`); }
  };
  t.finish = () => {
    console.log(`${t.passed} passed, ${t.failed} failed`);
    process.exit(t.failed ? 1 : 0);
  };
  return t;
}

// Starts treebake-serve; resolves with the process and the URL it prints once listening.
export function startServer(serve, args) {
  const server = spawn(serve, args, { stdio: ["ignore", "pipe", "inherit"] });
  // However the test ends: a server left running would hold the test's output open.
  process.on("exit", () => server.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", d => {
      out += d;
      const m = out.match(/ at (http:\S+)\n/);
      if (m) resolve({ server, url: m[1] });
    });
    server.on("exit", code => reject(new Error(`treebake-serve exited with ${code}`)));
  });
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try { return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim(); } catch {}
  }
  throw new Error("no chromium on PATH (Debian package chromium) and CHROMIUM not set");
}

// A fresh profile each time; the sandbox is left on unless running as root, where
// chromium refuses to start with it.
export function launchBrowser(profile) {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: findChromium(), args, headless: true });
}
