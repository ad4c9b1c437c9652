// The WebKitGTK adapter in a real WebKit view (under Xvfb): examples/site rendered from
// the embedded archive at app://localhost/ and compared with Chromium's rendering of
// the same page over HTTP; then a page of checks whose every request the adapter must
// answer: an ES module, WebAssembly.compileStreaming, a media element that plays what
// range requests (206) fetched, fetch('/api/echo') round trips of 0 B to 1 MiB, a body
// past the limit (413), a missing file (404); and no console error.
//   webview_test WORK_DIR CHROMIUM_PNG
// Prints a line per failed check and "N passed, N failed"; exits 1 on a failure.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "site.h"
#include "tool/http/archive_mount.h"
#include "tool/http/pipeline.h"
#include "tool/live_folder.h"
#include "tool/webview/webkit_scheme.h"

namespace {

// Globals rather than fields of test_state, because the timeout callback in main captures nothing
// and still has to count its failure through check.
int passed = 0, failed = 0;
// Counts the outcome and returns, so one failure never stops the checks after it. The caller
// builds detail whether or not the check passes, but it is printed only on failure.
void check(const std::string& what, bool ok, const std::string& detail = "") {
  if (ok) ++passed;
  else {
    ++failed;
    std::printf("FAIL: %s %s\n", what.c_str(), detail.c_str());
  }
}

// The temporary stream is flushed and closed at the end of the statement, so the bytes are on disk
// before the next call. Binary mode and an explicit size keep zero bytes intact.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Uses stream buffer iterators because formatted extraction would skip whitespace bytes. A file
// that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
const unsigned char add_wasm[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x60, 0x02, 0x7f,
                                  0x7f, 0x01, 0x7f, 0x03, 0x02, 0x01, 0x00, 0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64,
                                  0x00, 0x00, 0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b};

// A module script is deferred until the document is parsed, so the audio element exists by the
// time checks.js looks it up by id.
const char* checks_page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>checks</title>
<script type="module" src="checks.js"></script></head>
<body><audio id="media"></audio></body></html>
)";

// Kept apart from checks.js so that the import costs a request of its own; reported() expects to
// find /t/lib.js among the answers.
const char* lib_js = "export const add = (a, b) => a + b;\n";

// Every check's outcome goes back through the script message handler "report".
const char* checks_js = R"(import { add } from "./lib.js";
const results = { module: add(2, 3) === 5, secure: window.isSecureContext && !!crypto.subtle };
// JSON text of exactly n bytes (0: no body), in varied printable characters.
function json(n) {
  if (n === 0) return "";
  if (n === 1) return "7";
  let s = '"';
  for (let i = 0; s.length < n - 1; i++) {
    const c = String.fromCharCode(32 + (i * 7) % 95);
    s += c === '"' || c === "\\" ? "_" : c;
  }
  return s + '"';
}
async function run() {
  try {
    const module = await WebAssembly.compileStreaming(fetch("add.wasm"));
    results.wasm = (await WebAssembly.instantiate(module)).exports.add(20, 22) === 42;
  } catch (e) { results.wasm = String(e); }
  results.echo = [];
  for (const n of [0, 1, 2, 1000, 65536, 1048575, 1048576]) {
    const body = json(n);
    const r = await fetch("/api/echo", { method: "POST", headers: { "Content-Type": "application/json" }, body });
    const back = await r.text();
    results.echo.push({ n, ok: r.status === 200 && back === body && (n < 2 || JSON.parse(back) === JSON.parse(body)) });
  }
  results.over = (await fetch("/api/echo", { method: "POST", body: json(1048577) })).status;
  results.missing = (await fetch("missing.txt")).status;
  // The element plays what range requests fetched: WebKitGTK's media backend loads no
  // custom-scheme URL itself (src="app://..." fails with a format error), so the
  // page feeds it through Media Source Extensions, as a streaming player does.
  const media = document.getElementById("media");
  results.media = await new Promise(async done => {
    media.onended = () => done("ended");
    media.onerror = () => done("error " + (media.error && media.error.code));
    // Only a failure waits this long, with what the element says of itself.
    setTimeout(() => done(`stuck: readyState ${media.readyState}, networkState ${media.networkState}, ` +
                          `at ${media.currentTime}`), 60000);
    try {
      const url = "tone.webm";
      const first = await fetch(url, { headers: { Range: "bytes=0-0" } });
      const size = Number(first.headers.get("Content-Range").split("/")[1]);
      const source = new MediaSource();
      media.src = URL.createObjectURL(source);
      await new Promise(r => source.addEventListener("sourceopen", r, { once: true }));
      const buffer = source.addSourceBuffer('audio/webm; codecs="opus"');
      for (let at = 0; at < size; at += 1024) {
        const r = await fetch(url, { headers: { Range: `bytes=${at}-${Math.min(size, at + 1024) - 1}` } });
        buffer.appendBuffer(await r.arrayBuffer());
        await new Promise(r => buffer.addEventListener("updateend", r, { once: true }));
      }
      source.endOfStream();
      await media.play();
    } catch (e) { done("mse: " + e); }
  });
  window.webkit.messageHandlers.report.postMessage(JSON.stringify(results));
}
run();
)";

// Console errors, uncaught errors and rejections, failed loads of elements and policy
// violations, as the page sees them, go to "console" (WebKitGTK has no console signal
// for the UI process).
const char* console_hook = R"(
(() => {
  const post = text => window.webkit.messageHandlers.console.postMessage(String(text));
  const error = console.error.bind(console);
  console.error = (...a) => { post(a.join(" ")); error(...a); };
  addEventListener("error", e => post("error: " + (e.message || (e.target && (e.target.src || e.target.href)))), true);
  addEventListener("unhandledrejection", e => post("unhandled: " + e.reason));
  addEventListener("securitypolicyviolation", e => post("policy: " + e.violatedDirective + " " + e.blockedURI));
})();
)";

// One answer of the adapter, recorded by on_answer. range is empty when the request had no Range
// header.
struct answered {
  std::string path, range;
  int status;
};

// Lives on main's stack and reaches the GTK callbacks as their data pointer, which holds because
// they run inside gtk_main, before main returns.
struct test_state {
  std::string work, chromium_png;
  WebKitWebView* view = nullptr;
  std::vector<answered> answers;
  std::vector<std::string> console_errors;
  std::vector<std::string> loads;  // URIs of the resources the view loaded
  // 0 while the example site is loaded and captured, 1 from the moment the checks page is
  // requested.
  int step = 0;
};

// jsc_value_to_string allocates the text, so it is copied and then released with g_free; the value
// itself still belongs to r and is not released here.
std::string js_string(WebKitJavascriptResult* r) {
  char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The mean difference of the two images' channels over the area both cover, 0..255,
// and whether the first is more than a blank page (many distinct pixel values).
void compare(cairo_surface_t* shot, const std::string& other_png) {
  // Cairo returns an error surface here, never null. Its width and height read as 0, so after a
  // failed read the loops below do nothing and the mean becomes 255, which fails the likeness
  // check too.
  cairo_surface_t* other = cairo_image_surface_create_from_png(other_png.c_str());
  check("chromium screenshot read", cairo_surface_status(other) == CAIRO_STATUS_SUCCESS, other_png);
  // The snapshot as an image of known layout.
  const int w = cairo_image_surface_get_width(shot), h = cairo_image_surface_get_height(shot);
  // RGB24 stores a pixel in 32 bits with the top byte unused. Painting the snapshot into it means
  // the loop below need not care which kind of surface WebKit returned.
  cairo_surface_t* mine = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(mine);
  cairo_set_source_surface(cr, shot, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Pending drawing must reach memory before the pixels are read directly through get_data.
  cairo_surface_flush(mine);
  // Goes to the current directory, not WORK_DIR, and is left there for a look after a failure.
  cairo_surface_write_to_png(mine, "webkit.png");
  const int ow = cairo_image_surface_get_width(other), oh = cairo_image_surface_get_height(other);
  // Only the common area is compared: 800x600 against 800x585 gives 800x585.
  const int cw = std::min(w, ow), ch = std::min(h, oh);
  std::set<uint32_t> colours;
  double sum = 0;
  const unsigned char* a = cairo_image_surface_get_data(mine);
  const unsigned char* b = cairo_image_surface_get_data(other);
  const int sa = cairo_image_surface_get_stride(mine), sb = cairo_image_surface_get_stride(other);
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // Rows are found by stride, which may be larger than 4 * width. The mask drops the top byte,
      // which is unused or alpha and must count neither as a difference nor as a colour.
      const uint32_t pa = *reinterpret_cast<const uint32_t*>(a + y * sa + 4 * x) & 0xFFFFFF;
      const uint32_t pb = *reinterpret_cast<const uint32_t*>(b + y * sb + 4 * x) & 0xFFFFFF;
      // Only "at least 16" is asked later, so the set stops growing at 64 instead of collecting
      // the colours of a whole picture.
      if (colours.size() < 64) colours.insert(pa);
      // Steps through the three 8-bit channels. 0xFF0000 against 0x000000 adds 255 + 0 + 0; were
      // that the only pixel, the mean would be 255 / 3 = 85.
      for (int k = 0; k < 24; k += 8) sum += std::abs(int((pa >> k) & 0xFF) - int((pb >> k) & 0xFF));
    }
  // An empty overlap counts as the largest possible difference, which also avoids dividing by
  // zero.
  const double mean = cw && ch ? sum / (3.0 * cw * ch) : 255;
  std::printf("screenshot %dx%d, chromium %dx%d: mean channel difference %.2f of 255\n", w, h, ow, oh, mean);
  // A page of one flat colour yields a single value here, so this catches a view that loaded but
  // painted nothing.
  check("screenshot not blank", colours.size() >= 16, std::to_string(colours.size()) + " colours");
  check("screenshot like chromium's", cw > 0 && mean < 16, std::to_string(mean));
  cairo_surface_destroy(mine);
  cairo_surface_destroy(other);
}

// Finishes the snapshot begun in load_changed, then moves to the second page. It moves on even
// when the snapshot failed, so the checks page still runs and ends the main loop.
void snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto& t = *static_cast<test_state*>(data);
  GError* error = nullptr;
  // On failure this returns null and fills error. On success the surface belongs to this function,
  // which destroys it after the comparison.
  cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  check("snapshot taken", shot != nullptr, error ? error->message : "");
  if (shot) {
    compare(shot, t.chromium_png);
    cairo_surface_destroy(shot);
  }
  g_clear_error(&error);
  // Must change before the checks page finishes loading; otherwise load_changed would take a
  // second snapshot and load that page again.
  t.step = 1;
  webkit_web_view_load_uri(t.view, "app://localhost/t/checks.html");
}

// Fires at several stages of a load and for both pages. Only the finished load of the first page
// passes the test, so exactly that one leads to a snapshot.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& t = *static_cast<test_state*>(data);
  if (event != WEBKIT_LOAD_FINISHED || t.step != 0) return;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_done, &t);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs when checks.js posts its results, after the page's last fetch and the end of the media. It
// therefore judges the complete records in test_state, then ends the main loop.
void reported(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto& t = *static_cast<test_state*>(data);
  // JSON.stringify writes no spaces and keeps the order in which keys were added, so the substring
  // searches below can rely on the exact text.
  const std::string results = js_string(r);
  std::printf("page reported: %.300s\n", results.c_str());
  check("ES module", contains(results, "\"module\":true"));
  check("a secure context", contains(results, "\"secure\":true"));
  // When compilation throws, the page stores the exception text in place of true, so the detail
  // shows the cause.
  check("WebAssembly.compileStreaming", contains(results, "\"wasm\":true"), results.substr(0, 200));
  // The comma after the number keeps sizes apart: {"n":1,"ok":true} does not match the entry for
  // 1000.
  for (const char* n : {"0", "1", "2", "1000", "65536", "1048575", "1048576"})
    check(std::string("echo of ") + n + " B", contains(results, std::string("{\"n\":") + n + ",\"ok\":true}"));
  // The page sends 1048577 bytes, one more than the largest echo that must succeed.
  check("body past the limit: 413", contains(results, "\"over\":413"));
  check("missing file: 404 seen by the page", contains(results, "\"missing\":404"));
  check("media played to its end", contains(results, "\"media\":\"ended\""));

  // Every request the page made was answered by the adapter, and media went by ranges.
  std::map<std::string, int> by_path;
  bool media_206 = true;
  int media_ranges = 0;
  for (const answered& a : t.answers) {
    by_path[a.path]++;
    if (a.path == "/t/tone.webm") {
      ++media_ranges;
      if (a.status != 206 || a.range.empty()) media_206 = false;
    }
  }
  std::printf("requests answered by the adapter: %zu\n", t.answers.size());
  // Three is the least for a file longer than 1024 bytes: the one-byte probe that learns the size,
  // then at least two pieces of up to 1024 bytes.
  check("media fetched by ranges, each answered 206", media_206 && media_ranges >= 3, std::to_string(media_ranges));
  for (const char* path : {"/", "/css/Style.css", "/js/app.js", "/img/logo.svg", "/t/checks.html", "/t/checks.js",
                           "/t/lib.js", "/t/add.wasm", "/api/echo", "/t/missing.txt", "/t/tone.webm"})
    check(std::string("answered by the adapter: ") + path, by_path.count(path) > 0);
  // Seven sizes that are echoed plus the one refused with 413, so a refused request has to be
  // reported to on_answer as well.
  check("echo requests counted", by_path["/api/echo"] == 8, std::to_string(by_path["/api/echo"]));
  size_t ours = 0, unanswered = 0;
  for (const std::string& uri : t.loads) {
    // Skips resources of other schemes, such as blob: URLs, which the adapter does not serve.
    if (uri.rfind("app://localhost/", 0) != 0) continue;
    ++ours;
    const std::string path = uri.substr(15, uri.find_first_of("?#", 15) - 15);
    if (!by_path.count(path)) {
      ++unanswered;
      std::printf("not answered by the adapter: %s\n", uri.c_str());
    }
  }
  std::printf("resources the view loaded: %zu, of them app:// %zu\n", t.loads.size(), ours);
  // The lower bound of 10 keeps an empty or nearly empty list of loads from passing trivially.
  check("every resource the view loaded was answered by the adapter", ours >= 10 && unanswered == 0,
        std::to_string(ours) + " loaded");
  // The path lookup above accepts a path loaded twice but answered once; comparing the totals can
  // reveal that.
  check("as many answers as loads", t.answers.size() >= ours,
        std::to_string(t.answers.size()) + " answers, " + std::to_string(ours) + " loads");
  std::string errors;
  for (const std::string& e : t.console_errors) errors += "\n  " + e;
  check("no console error", t.console_errors.empty(), errors);
  gtk_main_quit();
}

// Only collects; reported() judges the list at the end. The hook is injected into both pages, so
// errors of the example site count as well.
void console_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  static_cast<test_state*>(data)->console_errors.push_back(js_string(r));
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a check failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webview_test WORK_DIR CHROMIUM_PNG\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  test_state t;
  t.work = argv[1];
  t.chromium_png = argv[2];

  const std::string page = t.work + "/checks";
  g_mkdir_with_parents(page.c_str(), 0755);
  write_file(page + "/checks.html", checks_page);
  write_file(page + "/checks.js", checks_js);
  write_file(page + "/lib.js", lib_js);
  // The length is passed explicitly because the module begins with a zero byte, at which a C
  // string would end.
  write_file(page + "/add.wasm", std::string(reinterpret_cast<const char*>(add_wasm), sizeof add_wasm));
  // Half a second of a tone, Opus in WebM (made with gst-launch-1.0 audiotestsrc ! opusenc ! webmmux).
  write_file(page + "/tone.webm", read_file(std::string(WEBVIEW_TEST_DATA) + "/tone.webm"));
  // Packed as the packer packs it (the archive a build would embed).
  std::u16string page16(page.begin(), page.end());
  // page16 widens the path byte by byte, which is right for ASCII paths only. The mount below
  // holds a reference to checks, so checks must outlive the requests.
  tool::live_folder checks(tool::slice<char16_t>(page16.data(), page16.size()));

  auto answers = std::make_shared<tool::http::pipeline>();
  answers->mount("/", std::make_shared<tool::http::archive_mount>(
                          tool::http::archive_mount::fixed(std::make_shared<const tool::vrx>(site()))));
  // The page's relative URLs resolve under /t/, so this mount has to win over "/" for them. The
  // lambda fetches the archive when the mount asks for it, unlike the fixed one above.
  answers->mount("/t/", std::make_shared<tool::http::archive_mount>([&checks] { return checks.archive(); }));
  // Sets no status, so the page's test for 200 relies on the default of response. It has no size
  // limit either: the 413 the page expects must come from before this handler.
  answers->handle("/api/", [](const tool::http::request& r) {
    tool::http::response a;
    a.set_header("Content-Type", "application/json");
    a.set_body(r.body);
    return a;
  });

  // An ephemeral context keeps no cache or storage on disk, so nothing left by an earlier run can
  // stand in for a request.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  tool::webview::scheme_options options;
  options.on_answer = [&t](const tool::http::request& r, const tool::http::response& a) {
    const std::string* range = r.header("Range");
    t.answers.push_back({r.path, range ? *range : "", a.status});
  };
  // Comes before the view is created and loads anything, since the context must know the app
  // scheme by then.
  tool::webview::serve_scheme(context, answers, options);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registration is what makes messageHandlers.report exist in the page, and the part after "::"
  // in the signal names below selects the handler. Both must be in place before the first load.
  webkit_user_content_manager_register_script_message_handler(content, "report");
  webkit_user_content_manager_register_script_message_handler(content, "console");
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(reported), &t);
  g_signal_connect(content, "script-message-received::console", G_CALLBACK(console_message), &t);
  WebKitUserScript* hook = webkit_user_script_new(console_hook, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Injected at document start, so the hook is installed before the page's own scripts run and can
  // miss none of their errors. The manager keeps its own reference, hence the unref that follows.
  webkit_user_content_manager_add_script(content, hook);
  webkit_user_script_unref(hook);

  // Media may play without a click, as the test has none to give.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, content manager and policies can be set only at construction, so the view is made
  // with g_object_new.
  t.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "website-policies", policies, nullptr));
  g_object_unref(policies);
  // Every resource the view loads, as WebKit tells it: each app:// one must have been
  // answered by the adapter.
  g_signal_connect(t.view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
                     static_cast<test_state*>(data)->loads.push_back(webkit_web_resource_get_uri(resource));
                   }),
                   &t);
  WebKitSettings* settings = webkit_web_view_get_settings(t.view);
  // A second gate besides the autoplay policy: checks.js calls play() from script, with no user
  // gesture behind it.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

  // A real window: WebKit starts no media in a page that is not shown.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_widget_set_size_request(GTK_WIDGET(t.view), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(t.view));
  gtk_widget_show_all(window);
  g_signal_connect(t.view, "load-changed", G_CALLBACK(load_changed), &t);
  // Only a failure waits this long: the checks end the loop when the page reports.
  g_timeout_add_seconds(
      180,
      [](gpointer) -> gboolean {
        // Counted as a failure, so a page that never reports makes the exit status 1 instead of
        // leaving the run hanging. Returning FALSE removes the timer.
        check("page reported within 180 s", false);
        gtk_main_quit();
        return FALSE;
      },
      nullptr);
  // Starts the chain: the finished load leads to the snapshot, the snapshot to the checks page,
  // and that page's report to gtk_main_quit. Every signal is connected by now, so no event of the
  // first load is lost.
  webkit_web_view_load_uri(t.view, "app://localhost/");
  gtk_main();

  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed ? 1 : 0;
}
