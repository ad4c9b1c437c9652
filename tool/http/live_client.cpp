// The live-reload client script, with the run and count it was served for.
#include "tool/http/live_client.h"

namespace tool::http {

namespace {

// Paths compare as the archive looks names up: escapes decoded, without letter case, a
// folder standing for its index. The server's paths and the page's URL paths are both
// escaped URL paths, so both are decoded the same way; a page's path that is no valid
// escape (it named no file the server could find) stays as it is.
//
// While the server is away a worker asks for the script once a second or less often: a
// failed fetch in a worker leaves the page's console quiet, a failed WebSocket does
// not. The socket is opened again only once the server answers.
const char script_head[] = R"js(// Live reload: the server says which files changed.
(() => {
  if (window.treebakeLive !== undefined) return;  // included twice
  window.treebakeLive = null;
)js";

const char script_body[] = R"js(
  const key = (path) => {
    let p = path;
    try { p = decodeURIComponent(path); } catch (e) {}
    p = p.toLowerCase();
    if (p.endsWith("/")) p += "index.html";
    return p;
  };
  const here = (url) => new URL(url, location.href);
  const same = (url) => here(url).origin === location.origin;
  // Every resource the page loaded, however many: an observer is not held to the
  // timeline's buffer size.
  const fetched = new Set([key(location.pathname)]);
  const note = (list) => { for (const e of list.getEntries()) if (same(e.name)) fetched.add(key(here(e.name).pathname)); };
  try {
    new PerformanceObserver(note).observe({ type: "resource", buffered: true });
  } catch (e) {
    note({ getEntries: () => performance.getEntriesByType("resource") });
  }
  const loaded = () => {
    const paths = new Set(fetched);
    for (const l of document.querySelectorAll("link[rel~=stylesheet]"))
      if (same(l.href)) paths.add(key(here(l.href).pathname));
    return paths;
  };
  const swap = (paths) => {
    for (const link of document.querySelectorAll("link[rel~=stylesheet]")) {
      const url = here(link.href);
      if (!same(url) || !paths.includes(key(url.pathname)) || link.dataset.treebakeOld) continue;
      url.searchParams.set("treebake-live", String(Date.now()));
      const next = link.cloneNode();
      next.href = url.href;
      link.dataset.treebakeOld = "1";
      next.onload = next.onerror = () => link.remove();
      link.after(next);
    }
  };
  const told = (changed) => {
    const seen = loaded();
    const touched = changed.map(key).filter((p) => seen.has(p));
    if (!touched.length) return;
    if (touched.every((p) => p.endsWith(".css"))) swap(touched);
    else location.reload();
  };

  const socket = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/.treebake/live";
  const probe = "/.treebake/live.js";
  // Waits until the server answers, then connects.
  const whenBack = (then) => {
    let worker = null;
    try {
      const ask = `let wait = 1000;
        const ask = () => fetch(${JSON.stringify(here(probe).href)}, { method: "HEAD", cache: "no-store" })
          .then(() => postMessage("up"), () => { setTimeout(ask, wait); wait = Math.min(wait * 1.5, 3000); });
        setTimeout(ask, wait);`;
      worker = new Worker(URL.createObjectURL(new Blob([ask], { type: "text/javascript" })));
    } catch (e) {
      setTimeout(then, 1000);  // no workers here (a content policy): try the socket itself
      return;
    }
    worker.onmessage = () => { worker.terminate(); then(); };
    worker.onerror = () => { worker.terminate(); setTimeout(then, 1000); };
  };
  const connect = () => {
    const ws = new WebSocket(socket);
    ws.onopen = () => ws.send("run?");
    ws.onmessage = (event) => {
      const said = JSON.parse(event.data);
      if ("run" in said) {
        if (said.run !== run || said.swaps !== swaps) location.reload();  // missed while away
        return;
      }
      swaps++;
      told(said.changed);
    };
    ws.onclose = () => whenBack(connect);
    window.treebakeLive = ws;
  };
  connect();
})();
)js";

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text)
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if ((unsigned char)c >= 0x20) {
      out += c;
    }
  out += '"';
}

}  // namespace

std::string live_client_script(std::string_view run, uint64_t swaps) {
  std::string s = script_head;
  s += "  const run = ";
  append_json_string(s, run);
  s += ";\n  let swaps = " + std::to_string(swaps) + ";  // changes the page has heard of";
  s += script_body;
  return s;
}

}  // namespace tool::http
