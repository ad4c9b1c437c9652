// A page served by treebake-serve reaches a backend through --proxy, in Debian's
// chromium: fetch('/api/echo') with bodies from 0 B to 10 MB back byte for byte, a
// streamed answer whose first part arrives while the backend still holds the rest, a
// WebSocket to /api/ws (its own backend: the longer prefix wins) echoing text and
// binary, and 502 / 504 naming the backend when it is down or stalled.
//   node proxy_test.mjs TREEBAKE TREEBAKE_SERVE WORK_DIR
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer, tally } from "./harness.mjs";

const [treebake, serve, work] = process.argv.slice(2);
const scratch = mkdtempSync(join(work, "proxy-"));
const { check, finish } = tally();

// The backend prints its two ports, and leaves when its input ends with this test.
function startBackend() {
  const script = join(dirname(fileURLToPath(import.meta.url)), "..", "proxy_backend.py");
  const backend = spawn("/usr/bin/python3", [script], { stdio: ["pipe", "pipe", "inherit"] });
  process.on("exit", () => backend.kill());
  return new Promise((resolve, reject) => {
    let out = "";
    backend.stdout.on("data", d => {
      out += d;
      const m = out.match(/^http (\d+) ws (\d+)\n/);
      if (m) resolve({ backend, http: Number(m[1]), ws: Number(m[2]) });
    });
    backend.on("exit", code => reject(new Error(`the backend exited with ${code}`)));
  });
}

// A port nothing listens on.
function closedPort() {
  return new Promise(resolve => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

mkdirSync(join(scratch, "site"));
writeFileSync(join(scratch, "site", "index.html"), "<!DOCTYPE html><title>proxied</title><p>page</p>\n");
const archive = join(scratch, "site.bin");
execFileSync(treebake, [join(scratch, "site"), archive, "-binary", "-quiet"]);
const ports = await startBackend();
const gone = await closedPort();
const forwards = ["--proxy", `/api=http://127.0.0.1:${ports.http}`, "--proxy", `/api/ws=http://127.0.0.1:${ports.ws}`,
                  "--proxy", `/gone=http://127.0.0.1:${gone}`];
// The default backend timeout, which no loaded machine reaches; the stall has its own
// server with a short one.
const { server, url } = await startServer(serve, [archive, ...forwards]);
const quick = await startServer(serve, [archive, ...forwards, "--proxy-timeout", "500"]);

const browser = await launchBrowser(join(scratch, "profile"));
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: "load" });

  const echoes = await page.evaluate(async sizes => {
    const out = [];
    for (const size of sizes) {
      const sent = new Uint8Array(size);
      for (let at = 0; at < size; at += 65536) crypto.getRandomValues(sent.subarray(at, Math.min(size, at + 65536)));
      const r = await fetch("/api/echo", { method: "POST", body: sent });
      const back = new Uint8Array(await r.arrayBuffer());
      let same = back.length === sent.length;
      for (let i = 0; same && i < size; i++) same = back[i] === sent[i];
      out.push({ size, status: r.status, length: back.length, same });
    }
    return out;
  }, [0, 1, 65537, 1 << 20, 10 << 20]);
  for (const e of echoes) check(`fetch /api/echo ${e.size} B byte for byte`, e.status === 200 && e.same, JSON.stringify(e));

  const streamed = await page.evaluate(async () => {
    const r = await fetch("/api/stream?id=page");
    const reader = r.body.getReader();
    const text = new TextDecoder();
    const first = text.decode((await reader.read()).value);
    // Only now may the backend end its answer: the first part came while it held the rest.
    await fetch("/api/release?id=page");
    let rest = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      rest += text.decode(value);
    }
    return { status: r.status, first, rest };
  });
  check("streamed answer: first part before the end", streamed.status === 200 && streamed.first === "first\n" &&
        streamed.rest === "last\n", JSON.stringify(streamed));

  const ws = await page.evaluate(async () => {
    const socket = new WebSocket(`ws://${location.host}/api/ws`);
    socket.binaryType = "arraybuffer";
    const next = () => new Promise((resolve, reject) => {
      socket.onmessage = m => resolve(m.data);
      socket.onerror = () => reject(new Error("WebSocket error"));
    });
    await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
    socket.send("hello through the proxy");
    const text = await next();
    const sent = new Uint8Array(3 << 20);
    for (let at = 0; at < sent.length; at += 65536) crypto.getRandomValues(sent.subarray(at, at + 65536));
    socket.send(sent);
    const back = new Uint8Array(await next());
    let same = back.length === sent.length;
    for (let i = 0; same && i < sent.length; i++) same = back[i] === sent[i];
    // The closing handshake passes the tunnel both ways.
    const closed = new Promise(resolve => { socket.onclose = e => resolve({ code: e.code, clean: e.wasClean }); });
    socket.close(1000, "done");
    return { text, same, length: back.length, closed: await closed };
  });
  check("WebSocket to /api/ws: text echoed", ws.text === "hello through the proxy", JSON.stringify(ws));
  check("WebSocket to /api/ws: 3 MB binary echoed", ws.same, JSON.stringify(ws));
  check("WebSocket to /api/ws: closed cleanly", ws.closed.code === 1000 && ws.closed.clean, JSON.stringify(ws));

  const down = await page.evaluate(async () => {
    const r = await fetch("/gone/x");
    return { status: r.status, text: await r.text() };
  });
  await page.goto(quick.url, { waitUntil: "load" });
  const stalled = await page.evaluate(async () => {
    const r = await fetch("/api/stall");
    return { status: r.status, text: await r.text() };
  });
  const failures = { down: down.status, downText: down.text, stalled: stalled.status, stalledText: stalled.text };
  check("backend down: 502 naming it", failures.down === 502 && failures.downText.includes(`http://127.0.0.1:${gone}`),
        JSON.stringify(failures));
  check("backend stalled: 504 naming it",
        failures.stalled === 504 && failures.stalledText.includes(`http://127.0.0.1:${ports.http}`), JSON.stringify(failures));
} finally {
  await browser.close();
  server.kill("SIGTERM");
  quick.server.kill("SIGTERM");
  ports.backend.kill();
  rmSync(scratch, { recursive: true, force: true });
}
finish();
