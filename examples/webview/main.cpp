// A GTK window that shows examples/site from the archive embedded in this program, at
// app://localhost/ through the WebKitGTK adapter: no socket, no port. One owner handler
// answers /api/ with JSON: POST /api/echo sends the body back, GET /api/hello says
// where the page comes from. In a Debug build the site is read live from its folder
// (treebake_add_resources LIVE) and the page reloads, through the same scheme, when a
// file changes.
//
// usage: treebake_webview_example [--check [LOADS]]
//   --check  prints the page's title at each load and quits after LOADS loads (default 1),
//            for the tests
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "site.h"
#include "tool/async/dispatch.h"
#include "tool/http/archive_mount.h"
#include "tool/http/pipeline.h"
#include "tool/live_folder.h"
#include "tool/webview/webkit_scheme.h"

namespace {

tool::http::response json(std::string body, int status = 200) {
  tool::http::response a;
  a.status = status;
  a.set_header("Content-Type", "application/json");
  a.set_body(std::move(body));
  return a;
}

tool::http::response api(const tool::http::request& r) {
  if (r.path == "/api/echo" && r.method == "POST") {
    tool::http::response a = json(r.body);
    a.set_header("Cache-Control", "no-store");
    return a;
  }
  if (r.path == "/api/hello") return json(site_live() ? R"({"from":"live folder"})" : R"({"from":"embedded archive"})");
  return json(R"({"error":"no such call"})", 404);
}

struct state {
  WebKitWebView* view = nullptr;
  int check_loads = 0;  // --check: loads to print before quitting
};

// --check: the title as the loaded page's script sees it (the view's title property
// may be told after the load); quits after the last load asked for.
void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED || static_cast<state*>(data)->check_loads == 0) return;
  webkit_web_view_evaluate_javascript(
      view, "document.title", -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer data) {
        JSCValue* title = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
        char* text = title ? jsc_value_to_string(title) : nullptr;
        std::printf("loaded: %s\n", text ? text : "(no title)");
        std::fflush(stdout);
        g_free(text);
        if (title) g_object_unref(title);
        if (--static_cast<state*>(data)->check_loads == 0) gtk_main_quit();
      },
      data);
}

gboolean failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  std::fprintf(stderr, "treebake_webview_example: %s: %s\n", uri, error->message);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  state s;
  if (argc > 1 && !std::strcmp(argv[1], "--check")) s.check_loads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  gtk_init(&argc, &argv);

  // The archive: embedded, or in a LIVE Debug build the live folder's latest snapshot.
  auto answers = std::make_shared<tool::http::pipeline>();
  tool::live_folder* live = site_live();
  answers->mount("/", std::make_shared<tool::http::archive_mount>(
                          live ? tool::http::archive_mount::following(*live)
                               : tool::http::archive_mount::fixed(std::make_shared<const tool::vrx>(site()))));
  answers->handle("/api/", api);

  WebKitWebContext* context = webkit_web_context_get_default();
  tool::webview::serve_scheme(context, answers);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_title(GTK_WINDOW(window), "treebake webview example");
  s.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(loaded), &s);
  g_signal_connect(s.view, "load-failed", G_CALLBACK(failed), nullptr);

  if (live) {
    // Changes are told at the dispatcher's heartbeats, which the GTK loop runs here.
    live->on_change([&s](const tool::array<tool::ustring>&) { webkit_web_view_reload(s.view); });
    g_timeout_add(
        100, [](gpointer) -> gboolean { return tool::async::dispatch::current(true)->heartbeat(), TRUE; }, nullptr);
  }

  webkit_web_view_load_uri(s.view, "app://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
