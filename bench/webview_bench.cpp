// The webview adapter against loopback HTTP in the same WebKit process: one page, loaded
// once through the app scheme and once from treebake-serve over HTTP, fetches a 1 KB
// file in a loop (requests per second) and a 1 MB file in a loop (bytes per second),
// one request at a time, each for a fixed time. Run by bench/webview.bench.sh.
//   webview_bench ARCHIVE HTTP_URL RUNS SECONDS
// Prints "scheme|http REQ_PER_S MB_PER_S" per run, alternating the two.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tool/http/archive_mount.h"
#include "tool/http/pipeline.h"
#include "tool/webview/webkit_scheme.h"

namespace {

struct bench {
  WebKitWebView* view = nullptr;
  std::string http_url, query;
  int runs = 0, done = 0;
  void next() {
    if (done == 2 * runs) return gtk_main_quit();
    const std::string base = done % 2 == 0 ? "app://localhost/" : http_url;
    webkit_web_view_load_uri(view, (base + "bench.html?" + query).c_str());
  }
};

void reported(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto& b = *static_cast<bench*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  std::printf("%s %s\n", b.done % 2 == 0 ? "scheme" : "http", text);
  std::fflush(stdout);
  g_free(text);
  ++b.done;
  b.next();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: webview_bench ARCHIVE HTTP_URL RUNS SECONDS\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  std::ifstream in(argv[1], std::ios::binary);
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::shared_ptr<const tool::vrx> archive(
      new tool::vrx(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size())),
      [bytes](const tool::vrx* a) { delete a; });
  auto answers = std::make_shared<tool::http::pipeline>();
  answers->mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(archive)));

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  tool::webview::serve_scheme(context, answers);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "report");
  bench b;
  b.http_url = argv[2];
  b.runs = std::atoi(argv[3]);
  b.query = std::string("seconds=") + argv[4];
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(reported), &b);
  b.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  gtk_widget_show_all(window);
  b.next();
  gtk_main();
  return b.done == 2 * b.runs ? 0 : 1;
}
