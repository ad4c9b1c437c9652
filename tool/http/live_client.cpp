// The live-reload client script, with the run and count it was served for.
#include "tool/http/live_client.h"

namespace tool::http {

namespace {

// What changed is swapped in place where the page shows it: style sheets, images
// (src, srcset) and what rules name with url() (images, fonts); a change of anything
// else the page loaded reloads it, and one of what it did not load does nothing.
//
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
    for (const i of document.images)
      if (i.currentSrc && same(i.currentSrc)) paths.add(key(here(i.currentSrc).pathname));
    return paths;
  };
  // A URL of what changed, with a query no cache holds.
  let stamp = 0;
  const fresh = (url, base = location.href) => {
    const u = new URL(url, base);
    u.searchParams.set("treebake-live", `${Date.now()}-${++stamp}`);
    return u.href;
  };
  // The changed path a URL names, else null.
  const hit = (url, touched, base = location.href) => {
    let u;
    try { u = new URL(url, base); } catch (e) { return null; }
    if (u.origin !== location.origin) return null;
    const p = key(u.pathname);
    return touched.has(p) ? p : null;
  };
  // A style sheet: a new link beside the old one, which goes once the new one has
  // loaded, so that the page is never without its style.
  const swapSheets = (touched, done) => {
    for (const link of document.querySelectorAll("link[rel~=stylesheet]")) {
      const p = hit(link.href, touched);
      if (!p || link.dataset.treebakeOld) continue;
      const next = link.cloneNode();
      next.href = fresh(link.href);
      link.dataset.treebakeOld = "1";
      next.onload = next.onerror = () => link.remove();
      link.after(next);
      done.add(p);
    }
  };
  // A srcset's candidates: a URL, then descriptors up to a comma.
  const swapSrcset = (value, touched, done) => {
    let out = "";
    for (let i = 0; i < value.length;) {
      const gap = /^[\s,]*/.exec(value.slice(i))[0];
      out += gap;
      i += gap.length;
      if (i >= value.length) break;
      let url = /^\S+/.exec(value.slice(i))[0];
      i += url.length;
      const commas = /,*$/.exec(url)[0];
      url = url.slice(0, url.length - commas.length);
      const p = hit(url, touched);
      if (p) done.add(p);
      out += (p ? fresh(url) : url) + commas;
      if (!commas) {
        const descriptors = /^[^,]*/.exec(value.slice(i))[0];
        out += descriptors;
        i += descriptors.length;
      }
    }
    return out;
  };
  const swapImages = (touched, done) => {
    for (const img of document.querySelectorAll("img, picture > source")) {
      const src = img.getAttribute("src"), set = img.getAttribute("srcset");
      if (set) {
        const next = swapSrcset(set, touched, done);
        if (next !== set) img.setAttribute("srcset", next);
      }
      const p = src && hit(src, touched);
      if (p) {
        img.setAttribute("src", fresh(src));
        done.add(p);
      }
    }
  };
  // url() in a declaration (images, fonts of @font-face) resolved against its sheet.
  const swapStyle = (style, base, touched, done) => {
    for (let i = 0; i < style.length; i++) {
      const name = style[i], value = style.getPropertyValue(name);
      if (!value.includes("url(")) continue;
      const next = value.replace(/url\(\s*(['"]?)([^'")]*)\1\s*\)/g, (all, quote, url) => {
        const p = hit(url, touched, base);
        if (!p) return all;
        done.add(p);
        return `url("${fresh(url, base)}")`;
      });
      if (next !== value) style.setProperty(name, next, style.getPropertyPriority(name));
    }
  };
  const swapRules = (rules, base, touched, done) => {
    for (const rule of rules) {
      if (rule.style) swapStyle(rule.style, base, touched, done);
      if (rule.cssRules) swapRules(rule.cssRules, base, touched, done);
      if (rule.styleSheet) swapSheetRules(rule.styleSheet, touched, done);  // @import
    }
  };
  const swapSheetRules = (sheet, touched, done) => {
    let rules;
    try { rules = sheet.cssRules; } catch (e) { return; }  // another origin's sheet
    swapRules(rules, sheet.href || location.href, touched, done);
  };
  // Swaps what the page shows of the changed paths it loaded in place; reloads when one
  // of them is something else (a script, the page, a sheet it imports).
  const told = (changed) => {
    const seen = loaded();
    const touched = new Set(changed.map(key).filter((p) => seen.has(p)));
    if (!touched.size) return;
    const done = new Set();
    swapSheets(touched, done);
    swapImages(touched, done);
    for (const sheet of document.styleSheets) swapSheetRules(sheet, touched, done);
    for (const el of document.querySelectorAll("[style*='url(']")) swapStyle(el.style, location.href, touched, done);
    for (const p of touched) if (!done.has(p)) return location.reload();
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
