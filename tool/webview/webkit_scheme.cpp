// WebKitURISchemeRequest in, the pipeline's answer out as a WebKitURISchemeResponse.
#include "tool/webview/webkit_scheme.h"

#include <utility>

#include "tool/http/request_reader.h"

namespace tool::webview {

namespace {

struct scheme {
  std::shared_ptr<const http::pipeline> answers;
  scheme_options options;
};

// The body of the request, up to limit + 1 bytes: one byte more than the route takes
// is enough to refuse it.
std::string read_body(GInputStream* stream, uint64_t limit) {
  std::string body;
  if (!stream) return body;
  char buf[64 * 1024];
  while (body.size() <= limit) {
    const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, size_t(n));
  }
  return body;
}

// The request as an HTTP request line and fields would give it: the URI's path and
// query as the target, its host as Host.
bool request_of(WebKitURISchemeRequest* from, http::request& r) {
  const char* method = webkit_uri_scheme_request_get_http_method(from);
  r.method = method && *method ? method : "GET";
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(from), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return false;
  const char* path = g_uri_get_path(uri);
  const char* query = g_uri_get_query(uri);
  r.target = *path ? path : "/";
  if (query) r.target += std::string("?") + query;
  if (const char* host = g_uri_get_host(uri)) r.headers.emplace_back("Host", host);
  g_uri_unref(uri);
  if (SoupMessageHeaders* fields = webkit_uri_scheme_request_get_http_headers(from)) {
    SoupMessageHeadersIter at;
    soup_message_headers_iter_init(&at, fields);
    const char *name, *value;
    while (soup_message_headers_iter_next(&at, &name, &value))
      if (g_ascii_strcasecmp(name, "Host") != 0) r.headers.emplace_back(name, value);
  }
  return http::split_target(r);
}

// The answer's bytes as a stream that reads them where they lie: the GBytes holds what
// keeps them alive (the archive's snapshot, or the answer's own bytes) until WebKit
// lets the stream go.
GInputStream* body_stream(http::response& a) {
  if (a.head_only || a.status == 304 || a.status == 204) return g_memory_input_stream_new();
  slice<unsigned char> bytes = a.body;
  std::shared_ptr<const void> keep = std::move(a.keep);
  if (!a.owned.empty()) {
    auto owned = std::make_shared<const std::string>(std::move(a.owned));
    bytes = slice<unsigned char>(reinterpret_cast<const unsigned char*>(owned->data()), owned->size());
    keep = std::move(owned);
  }
  auto* holder = new std::shared_ptr<const void>(std::move(keep));
  GBytes* view = g_bytes_new_with_free_func(bytes.start, gsize(bytes.length),
                                            [](gpointer h) { delete static_cast<std::shared_ptr<const void>*>(h); },
                                            holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(view);
  g_bytes_unref(view);
  return stream;
}

void answer(WebKitURISchemeRequest* from, gpointer data) {
  const scheme& s = *static_cast<const scheme*>(data);
  http::request r;
  http::response a;
  if (!request_of(from, r)) {
    a = s.answers->refusal(400);
  } else {
    const uint64_t limit = s.answers->body_limit(r);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(from);  // ours to release
    r.body = read_body(body, limit);
    if (body) g_object_unref(body);
    a = r.body.size() > limit ? s.answers->refusal(413) : s.answers->answer(r);
  }
  if (s.options.on_answer) s.options.on_answer(r, a);

  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const char* content_type = nullptr;
  for (const auto& [name, value] : a.headers) {
    soup_message_headers_append(fields, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value.c_str();
  }
  soup_message_headers_replace(fields, "X-Content-Type-Options", "nosniff");
  const gint64 length = gint64(a.bytes().length);
  if (a.status != 304 && a.status != 204)
    soup_message_headers_replace(fields, "Content-Length", std::to_string(length).c_str());
  std::string type = content_type ? content_type : "";
  GInputStream* stream = body_stream(a);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, a.head_only ? 0 : length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, guint(a.status), std::string(http::reason_of(a.status)).c_str());
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(out, type.c_str());
  webkit_uri_scheme_response_set_http_headers(out, fields);  // takes the fields
  webkit_uri_scheme_request_finish_with_response(from, out);
  g_object_unref(out);
}

}  // namespace

void serve_scheme(WebKitWebContext* context, std::shared_ptr<const http::pipeline> answers, scheme_options options) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string name = options.scheme;
  auto* s = new scheme{std::move(answers), std::move(options)};
  webkit_web_context_register_uri_scheme(context, name.c_str(), answer, s,
                                         [](gpointer d) { delete static_cast<scheme*>(d); });
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace tool::webview
