// A forwarded request: the client's exchange on one side, the backend's connection on
// the other, bytes passed as they come with each side's framing, and each side paused
// while the other has too much waiting.
#include "tool/http/proxy.h"

#include <arpa/inet.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "tool/http/proxy_backend.h"

namespace tool::http {

namespace {

// A side is paused while this much waits to be written to the other, and resumed
// once it is down to the low mark.
constexpr uint64_t high_water = 256 * 1024;
// The gap between the marks keeps a side from being paused and resumed with every small write.
constexpr uint64_t low_water = 64 * 1024;

// Made once per forwarded prefix and shared, read-only, by the exchanges of that route.
struct route_config {
  proxy_target target;
  proxy_options options;
  std::string resource_policy;  // the server's, for answers that set none
};

// The view owns nothing. Callers pass temporary strings, which live only until the end of the
// statement, so the view must not be kept beyond it.
slice<unsigned char> bytes_of(std::string_view s) {
  return slice<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A request without Origin is no page's; a page's must be of this server's origin.
bool origin_allowed(const request& r, const proxy_options& options) {
  const std::string* origin = r.header("Origin");
  if (!origin) return true;
  const std::string* host = r.header("Host");
  if (host && same_token(*origin, "http://" + *host)) return true;
  return std::any_of(options.allowed_origins.begin(), options.allowed_origins.end(),
                     [&](const std::string& o) { return o == "*" || same_token(o, *origin); });
}

bool has_field(const header_list& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return same_token(f.first, name); });
}

// One chunk of a chunked body around bytes.
std::string chunk(slice<unsigned char> bytes) {
  // Room for 16 hex digits, CR, LF and the terminating null, 19 in all. A piece of 26 bytes starts
  // with "1a".
  char size[24];
  snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(bytes.length));
  std::string out(size);
  out.append(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
  out += "\r\n";
  return out;
}

// One forwarded request, called from two sides: the client's channel through the exchange methods
// and the backend's connection through the on_backend ones. answered_ divides the time when a 502
// or 504 can still be sent from the time when the answer can only be cut short. Once finished_ is
// set, late calls from the backend do nothing.
class proxy_exchange : public exchange, public backend_listener {
 public:
  proxy_exchange(std::shared_ptr<const route_config> config, const request& r, exchange_channel& out)
      : config_(std::move(config)), request_(r), out_(out) {
    // Body bytes arrive through on_body, so the copy of the request need not hold any.
    request_.body.clear();
  }
  // The timer and the backend connection both hold a pointer to this object, so both are released
  // before it goes.
  ~proxy_exchange() override {
    stop_timer();
    drop_backend();
  }

  void on_start() override {
    // Refused before a timer or a backend connection exists; finish_with copes with both being
    // null.
    if (!origin_allowed(request_, config_->options))
      return finish_with(status_response(403, "a page of another origin cannot reach this path"));
    const proxy_target& t = config_->target;
    forward_context c;
    // The host is stored without brackets, so a colon in it means IPv6: "::1" with port 8080
    // becomes "[::1]:8080".
    const bool ipv6 = t.host.find(':') != std::string::npos;
    if (ipv6) c.backend_host += '[';
    c.backend_host += t.host;
    if (ipv6) c.backend_host += ']';
    c.backend_host += ':';
    c.backend_host += std::to_string(t.port);
    c.base_path = t.base_path;
    c.client = out_.peer_address();
    // A chunked upload gets fresh chunk framing in on_body; one without Transfer-Encoding passes
    // through as it is.
    upload_chunked_ = request_.header("Transfer-Encoding") != nullptr;
    upgrade_ = request_.header("Upgrade") && has_token(request_.header_list("Connection"), "upgrade");
    // Started before connecting, so the time limit covers the connection attempt as well as the
    // wait for the head.
    start_timer();
    backend_ = new backend_connection(this, request_.method == "HEAD", async::dispatch::current(true));
    // Handed over before connect, because a failed connect ends in on_backend_failed, which clears
    // backend_.
    backend_->send(bytes_of(backend_request_head(request_, c)));
    // A failed start has already reported to on_backend_failed.
    if (!backend_->connect(string(t.host.c_str()), t.port, false)) return;
  }

  void on_body(slice<unsigned char> bytes) override {
    // Empty input must be dropped: as a chunk it would read "0", which ends the body.
    if (finished_ || !backend_ || bytes.empty()) return;
    if (upload_chunked_ && !tunnel_) backend_->send(bytes_of(chunk(bytes)));
    else backend_->send(bytes);
    // Client body reading stops above 256 KB unsent and starts again in on_backend_drained at 64
    // KB or less. upload_paused_ keeps the pause from being repeated.
    if (!upload_paused_ && backend_->unsent() > high_water) {
      upload_paused_ = true;
      out_.pause_body(true);
    }
  }

  void on_body_end() override {
    if (finished_ || !backend_ || tunnel_) return;
    // The zero-length chunk ends a chunked body. A body of known length needs no end mark, and a
    // tunnel has no framing.
    if (upload_chunked_) backend_->send(bytes_of("0\r\n\r\n"));
  }

  // The counterpart of the pause in on_backend_body: reading from the backend resumes once the
  // client has taken enough.
  void on_drained() override {
    if (download_paused_ && backend_ && out_.unsent() <= low_water) {
      download_paused_ = false;
      backend_->resume_reading();
    }
  }

  // The client's side is gone, so nothing more is sent to out_; only the timer and the backend
  // remain to be released.
  void on_close() override {
    finished_ = true;
    stop_timer();
    drop_backend();
  }

  void on_backend_drained() override {
    if (!backend_ || finished_) return;
    if (!answered_) start_timer();  // the upload moves: the backend is not stalled
    if (upload_paused_ && backend_->unsent() <= low_water) {
      upload_paused_ = false;
      out_.pause_body(false);
    }
  }

  // May run several times for one request: interim 1xx heads first, then the final one.
  void on_backend_head(const backend_head& head) override {
    if (finished_) return;
    backend_head with_policy;
    const backend_head* given = &head;
    // The backend's own policy is kept. The head is copied only when the server's policy has to be
    // added.
    if (!config_->resource_policy.empty() && !has_field(head.headers, "Cross-Origin-Resource-Policy")) {
      with_policy = head;
      with_policy.headers.emplace_back("Cross-Origin-Resource-Policy", config_->resource_policy);
      given = &with_policy;
    }
    const client_head answer = client_response_head(*given, request_);
    if (head.status < 200 && head.status != 101) {
      // 100 Continue and the like: an HTTP/1.0 client knows none.
      if (request_.version_minor >= 1) out_.send(bytes_of(answer.text));
      // answered_ stays false and the timer keeps running, since an interim head is not yet the
      // answer.
      return;
    }
    answered_ = true;
    // The limit is for the answer head only; the body may then take as long as it needs.
    stop_timer();
    framing_ = answer.framing;
    keep_alive_ = answer.keep_alive;
    out_.send(bytes_of(answer.text));
    if (head.status == 101) {
      if (!upgrade_) return abort();  // a switch nobody asked for
      // From here bytes pass unframed both ways, and on_body_end no longer writes an end mark.
      tunnel_ = true;
      out_.tunnel();
    }
  }

  void on_backend_body(slice<unsigned char> bytes) override {
    if (finished_) return;
    // The framing is the one chosen for the client by client_response_head, so chunks are made
    // here whenever it says chunked.
    if (framing_ == body_framing::chunked && !tunnel_) out_.send(bytes_of(chunk(bytes)));
    else out_.send(bytes);
    if (!download_paused_ && backend_ && out_.unsent() > high_water) {
      download_paused_ = true;
      backend_->pause_reading();
    }
  }

  // The end depends on the framing: a tunnel is just finished, a chunked answer gets its last
  // chunk, and others need no end mark. Then done is told whether the client's connection may be
  // kept.
  void on_backend_end() override {
    if (finished_) return;
    finished_ = true;
    drop_backend();
    if (tunnel_) return out_.finish();
    if (framing_ == body_framing::chunked) out_.send(bytes_of("0\r\n\r\n"));
    out_.done(keep_alive_);
  }

  void on_backend_failed(int error) override {
    if (finished_) return;
    backend_ = nullptr;
    // The status line has already gone out, so a 502 can no longer be sent.
    if (answered_) return abort();
    std::string why = config_->target.text;
    // A nonzero error is a libuv code, put into words by uv_strerror; zero means the connection
    // closed too early.
    if (error) why += std::string(" cannot be reached: ") + uv_strerror(error);
    else why += " closed the connection without a whole answer";
    finish_with(status_response(502, why));
  }

  void timed_out() {
    if (finished_ || answered_) return;
    finish_with(status_response(504, config_->target.text + " sent no answer within " +
                                         std::to_string(config_->options.timeout_ms) + " ms"));
  }

 private:
  // Answers in place of the backend, so it may be used only before a final head has been sent.
  // These answers don't pass through on_backend_head, hence the policy is set here; no-store keeps
  // a passing failure out of caches.
  void finish_with(response a) {
    finished_ = true;
    stop_timer();
    drop_backend();
    a.set_header("Cache-Control", "no-store");
    if (!config_->resource_policy.empty()) a.set_header("Cross-Origin-Resource-Policy", config_->resource_policy);
    out_.reply(std::move(a));
  }
  // The answer has begun and cannot be completed: the client sees it cut short.
  void abort() {
    finished_ = true;
    stop_timer();
    drop_backend();
    out_.finish();
  }
  // Detached before closing, so the connection has no listener left to call. Calling this again
  // does nothing.
  void drop_backend() {
    if (!backend_) return;
    backend_->detach();
    backend_->close();
    backend_ = nullptr;
  }
  // Also restarts a running timer: uv_timer_start on an active one begins the full timeout anew,
  // which is how upload progress extends the wait. The repeat of 0 makes it fire once.
  void start_timer() {
    if (!timer_) {
      timer_ = new uv_timer_t;
      uv_timer_init(async::dispatch::current(true)->loop(), timer_);
      timer_->data = this;
    }
    uv_timer_start(
        timer_, [](uv_timer_t* t) { static_cast<proxy_exchange*>(t->data)->timed_out(); },
        config_->options.timeout_ms, 0);
  }
  void stop_timer() {
    if (!timer_) return;
    uv_timer_stop(timer_);
    // uv_close finishes later, on the loop, and libuv uses the handle until then, so its memory is
    // freed in the callback and not here.
    uv_close(reinterpret_cast<uv_handle_t*>(timer_), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    timer_ = nullptr;
  }

  std::shared_ptr<const route_config> config_;
  // A copy, since later callbacks need the request's fields after the constructor's reference may
  // be gone.
  request request_;
  exchange_channel& out_;
  tool::handle<backend_connection> backend_;
  uv_timer_t* timer_ = nullptr;
  body_framing framing_ = body_framing::none;
  bool keep_alive_ = false;
  bool upload_chunked_ = false;
  bool upgrade_ = false;
  bool answered_ = false;  // the final head has gone to the client
  bool tunnel_ = false;
  bool finished_ = false;  // the channel is no longer ours
  bool upload_paused_ = false, download_paused_ = false;
};

}  // namespace

// Judges the text alone and looks no name up: apart from "localhost", only a numeric address can
// pass.
bool is_loopback(std::string_view host) {
  if (same_token(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool read_proxy_target(std::string_view text, proxy_target& out, std::string& problem) {
  out = proxy_target();
  out.text = std::string(text);
  while (!out.text.empty() && out.text.back() == '/') out.text.pop_back();
  std::string_view rest = text;
  if (rest.substr(0, 7) != "http://") {
    problem = "the target must begin with http://";
    return false;
  }
  rest.remove_prefix(7);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      problem = "an IPv6 address needs its closing ]";
      return false;
    }
    // The brackets are left out: in "[::1]" the closing one is at 4, so three characters are taken
    // from 1.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      problem = "only a :port may follow the address";
      return false;
    }
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) {
    problem = "the target has no host";
    return false;
  }
  if (authority.find_first_of("?#@") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    problem = "the target is a scheme, host, port and path only";
    return false;
  }
  // The second test catches "host:" with nothing after the colon. Without a colon the default port
  // 80 stays.
  if (!port.empty() || authority.back() == ':') {
    int value = 0;
    for (char c : port) {
      // Testing value before it grows stops long digit strings from overflowing: "655360" reaches
      // 65536 after five digits and is rejected at the sixth.
      if (c < '0' || c > '9' || value > 65535) {
        value = -1;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (port.empty() || value < 1 || value > 65535) {
      problem = "the port must be a number from 1 to 65535";
      return false;
    }
    out.port = value;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone, so "/" alone becomes "" and a request path can follow directly.
  out.base_path = std::string(path);
  return true;
}

bool forward(server& web, std::string prefix, const proxy_target& target, proxy_options options,
             std::string& problem) {
  // Checked before the route is added, so a refused target leaves the server unchanged.
  if (!options.allow_remote && !is_loopback(target.host)) {
    problem = target.text + " is not on this machine (only loopback addresses are forwarded to unless others are allowed)";
    return false;
  }
  // The server's policy is copied now; the handler shares ownership of this config with the
  // exchanges it makes, one for each request.
  auto config = std::make_shared<const route_config>(
      route_config{target, std::move(options), web.options().resource_policy});
  web.stream(std::move(prefix), [config](const request& r, exchange_channel& out) -> std::unique_ptr<exchange> {
    return std::make_unique<proxy_exchange>(config, r, out);
  });
  return true;
}

}  // namespace tool::http
