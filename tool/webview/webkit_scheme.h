// A URI scheme of a WebKitGTK web context answered from an answer pipeline, so that a
// program's web UI loads from its own archive with no socket and no port:
//
//   auto answers = std::make_shared<tool::http::pipeline>();
//   answers->mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(site)));
//   answers->handle("/api/", [](const tool::http::request& r) { ... });
//   tool::webview::serve_scheme(webkit_web_context_get_default(), answers);
//   webkit_web_view_load_uri(view, "app://localhost/");
//
// The scheme is registered as secure and CORS-enabled, so a page at app://HOST/ is a
// secure context and its ES modules, fetch and WebAssembly streaming behave as on
// https. Each request's method, path, query, header fields and body (up to what its
// route takes, as over HTTP) reach the pipeline as an HTTP request does; the answer's
// status, header fields and body go back to the page, the body streamed from the
// archive's bytes without a copy. Ranges (206) work as over HTTP, so media elements play.
//
// Lifetime: the context keeps the pipeline and the options until it is finalized (a
// scheme cannot be unregistered); register a scheme once per context, before the first
// view of it loads. Threads: WebKit calls the scheme on the thread of the GTK main loop;
// the pipeline is called there.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tool/http/pipeline.h"

namespace tool::webview {

struct scheme_options {
  std::string scheme = "app";
  // After each answer, on the main thread (a log, a count): the request as the pipeline
  // saw it, and the answer sent.
  std::function<void(const http::request&, const http::response&)> on_answer;
};

// Registers options.scheme on context (not one WebKit serves itself: http, file...).
void serve_scheme(WebKitWebContext* context, std::shared_ptr<const http::pipeline> answers,
                  scheme_options options = {});

}  // namespace tool::webview
