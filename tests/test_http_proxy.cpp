// Forwarding's pure parts: the heads written for the backend and for the client (which
// fields stay on their hop, which are added, which framing each body gets), the target
// text, and what counts as this machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_fixture.h"
#include "tool/http/proxy.h"
#include "tool/http/proxy_headers.h"

using namespace tool::http;

namespace {

// The field lines of a head (without the request or status line), as "Name: value".
std::vector<std::string> lines_of(const std::string& head) {
  // Reading starts after the first CRLF and stops at the empty line, so "GET / HTTP/1.1\r\nA:
  // 1\r\n\r\n" gives the single line "A: 1". Every line has to end in CRLF.
  std::vector<std::string> out;
  size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const size_t end = head.find("\r\n", at);
    if (end == at) break;
    out.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The whole line has to match, letter case and spacing included, so this also pins how a field is
// written out.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// Only the part before the colon is compared, as a token, so a field counts as there whatever its
// value. That makes it the right check for fields that must be gone.
bool has_field(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& l : lines)
    if (same_token(l.substr(0, l.find(':')), name)) return true;
  return false;
}

// The present lines are compared with their values, the absent ones by name alone, so a dropped
// field cannot slip through with a changed value.
struct request_case {
  const char* what;
  std::string fields;                // after "Host: app.test:4000\r\n"
  std::string first_line;            // of the backend's head
  std::vector<std::string> present;  // exact lines
  std::vector<std::string> absent;   // field names
};

}  // namespace

TEST(proxy_request_head, rewrites_fields_as_a_gateway_does) {
  const std::vector<request_case> cases = {
      {"hop-by-hop fields stay on their hop, end-to-end ones pass",
       "Connection: keep-alive, X-Trace\r\nX-Trace: 1\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
       "TE: trailers\r\nAccept: */*\r\nCookie: a=b\r\n",
       "GET /api/x?q=1 HTTP/1.1",
       {"Host: 127.0.0.1:8080", "Accept: */*", "Cookie: a=b", "Connection: close"},
       {"X-Trace", "Keep-Alive", "Proxy-Connection", "TE"}},
      {"who asked: Forwarded and X-Forwarded-* for this hop",
       "",
       "GET /api/x?q=1 HTTP/1.1",
       {"Forwarded: for=127.0.0.1;host=\"app.test:4000\";proto=http", "X-Forwarded-For: 127.0.0.1",
        "X-Forwarded-Host: app.test:4000", "X-Forwarded-Proto: http"},
       {}},
      {"an earlier chain is kept and this hop added; a client's own -Host and -Proto are not",
       "Forwarded: for=10.0.0.1\r\nX-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Host: evil.test\r\n"
       "X-Forwarded-Proto: https\r\n",
       "GET /api/x?q=1 HTTP/1.1",
       {"Forwarded: for=10.0.0.1, for=127.0.0.1;host=\"app.test:4000\";proto=http",
        "X-Forwarded-For: 10.0.0.1, 127.0.0.1", "X-Forwarded-Host: app.test:4000", "X-Forwarded-Proto: http"},
       {}},
      {"a chunked body goes on chunked; a length goes as it came",
       "Transfer-Encoding: chunked\r\n",
       "GET /api/x?q=1 HTTP/1.1",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"}},
      {"a WebSocket upgrade keeps Upgrade and asks for it",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       "GET /api/x?q=1 HTTP/1.1",
       {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13"},
       {}},
  };
  // No base path is set, so the target has to reach the backend unchanged in each case.
  forward_context c;
  c.backend_host = "127.0.0.1:8080";
  c.client = "127.0.0.1";
  for (const request_case& t : cases) {
    SCOPED_TRACE(t.what);
    // The fields as a route sees them (a chunked head's body would be read on).
    request r = http_fixture::parse("GET /api/x?q=1 HTTP/1.1\r\nHost: app.test:4000\r\n\r\n");
    // Each turn takes one line: for "TE: trailers\r\n" the colon is at 2 and the end at 12, so the
    // pair is "TE" and "trailers" and the next line starts at 14. Only headers grows; whatever
    // else parse set, such as keep_alive, stays that of the bare request.
    for (size_t at = 0; at < t.fields.size();) {
      const size_t end = t.fields.find("\r\n", at), colon = t.fields.find(": ", at);
      r.headers.emplace_back(t.fields.substr(at, colon - at), t.fields.substr(colon + 2, end - colon - 2));
      at = end + 2;
    }
    const std::string head = backend_request_head(r, c);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), t.first_line);
    // The head ends with its blank line and nothing after it, so a body can be sent straight
    // behind it.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    const auto lines = lines_of(head);
    for (const auto& l : t.present) EXPECT_TRUE(has_line(lines, l)) << l << " in\n" << head;
    for (const auto& f : t.absent) EXPECT_FALSE(has_field(lines, f)) << f << " in\n" << head;
    // Host lines are counted because the exact-line check would also pass with the client's Host
    // left beside the backend's. Two Host fields make a request invalid.
    size_t hosts = 0;
    for (const auto& l : lines) hosts += same_token(l.substr(0, l.find(':')), "host");
    EXPECT_EQ(hosts, 1u);
  }
}

TEST(proxy_request_head, base_path_ipv6_client_and_absolute_target) {
  forward_context c;
  // The backend's host is given with its brackets, as it goes into the Host field, while the
  // client's address is given bare and has to be bracketed where the syntax wants it.
  c.backend_host = "[::1]:9000";
  c.base_path = "/v1";
  c.client = "::1";
  // The target is in absolute form: its scheme and authority must go, and the path is put behind
  // the base path. "/v1" and "/api/a%20b" give "/v1/api/a%20b", with the escape left undecoded.
  const request r = http_fixture::parse("GET http://localhost:4000/api/a%20b HTTP/1.1\r\nHost: localhost:4000\r\n\r\n");
  const std::string head = backend_request_head(r, c);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /v1/api/a%20b HTTP/1.1");
  const auto lines = lines_of(head);
  EXPECT_TRUE(has_line(lines, "Host: [::1]:9000"));
  // An IPv6 address in Forwarded needs brackets and, for its colons, quotes. X-Forwarded-For has
  // no such rule and takes the address bare.
  EXPECT_TRUE(has_line(lines, "Forwarded: for=\"[::1]\";host=\"localhost:4000\";proto=http")) << head;
  EXPECT_TRUE(has_line(lines, "X-Forwarded-For: ::1"));
}

namespace {

// The fields, status and has_length describe the backend's answer; framing and keep_alive are what
// the client's side must get from it and from the request.
struct answer_case {
  const char* what;
  std::string request;  // a whole request head
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  bool has_length;
  body_framing framing;
  bool keep_alive;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

}  // namespace

TEST(proxy_answer_head, drops_hop_fields_and_picks_the_framing) {
  const std::string get = "GET /api HTTP/1.1\r\nHost: h\r\n\r\n";
  // HTTP/1.0 does not require a Host field, and without Connection: keep-alive its connection ends
  // after the answer.
  const std::string get10 = "GET /api HTTP/1.0\r\n\r\n";
  const std::string head = "HEAD /api HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string closing = "GET /api HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // HEAD, 304, 100 and 101 give no body framing, whatever the fields say. Otherwise a known length
  // is kept. Without one, an HTTP/1.1 client gets chunks and its connection can stay open, while
  // an HTTP/1.0 client, which knows no chunks, can see the end only by the close, so keep_alive
  // has to be false. After a 101 keep_alive is false too, as the connection carries no further
  // HTTP requests.
  const std::vector<answer_case> cases = {
      {"a length passes with the body", get, 200, {{"Content-Length", "5"}, {"X-End", "1"}}, true,
       body_framing::length, true, {"Content-Length: 5", "X-End: 1", "Connection: keep-alive"}, {}},
      {"hop-by-hop fields and those Connection names are dropped", get, 200,
       {{"Connection", "close, X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "timeout=5"}, {"Upgrade", "h2c"},
        {"Proxy-Connection", "close"}, {"Content-Length", "3"}},
       true, body_framing::length, true, {"Connection: keep-alive"}, {"X-Hop", "Keep-Alive", "Upgrade", "Proxy-Connection"}},
      {"a chunked answer is re-chunked as it comes", get, 200, {{"Transfer-Encoding", "chunked"}}, false,
       body_framing::chunked, true, {"Transfer-Encoding: chunked"}, {"Content-Length"}},
      {"an answer that ends with the close is chunked for HTTP/1.1", get, 200, {{"X-A", "1"}}, false,
       body_framing::chunked, true, {"Transfer-Encoding: chunked"}, {}},
      {"and ends with the close for HTTP/1.0", get10, 200, {}, false, body_framing::until_close, false,
       {"Connection: close"}, {"Transfer-Encoding"}},
      {"HEAD: no body, its length kept", head, 200, {{"Content-Length", "99"}}, true, body_framing::none, true,
       {"Content-Length: 99"}, {}},
      {"304 and 204 have no body", get, 304, {{"ETag", "\"x\""}}, false, body_framing::none, true, {"ETag: \"x\""},
       {"Transfer-Encoding"}},
      {"the client's close is kept", closing, 200, {{"Content-Length", "1"}}, true, body_framing::length, false,
       {"Connection: close"}, {}},
      {"101 keeps Upgrade and says Connection: Upgrade",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 101,
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "abc"}}, false,
       body_framing::none, false, {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: abc"}, {}},
      {"100 Continue goes on bare", get, 100, {}, false, body_framing::none, true, {}, {"Connection"}},
  };
  for (const answer_case& t : cases) {
    SCOPED_TRACE(t.what);
    backend_head b;
    b.status = t.status;
    b.reason = "Reason";
    b.headers = t.fields;
    // Set apart from the field list, so a row with a Content-Length has to set both alike; nothing
    // here derives one from the other.
    b.has_length = t.has_length;
    const client_head got = client_response_head(b, http_fixture::parse(t.request));
    // The status line says HTTP/1.1 even to the HTTP/1.0 client, and the backend's reason text is
    // passed on.
    EXPECT_EQ(got.text.substr(0, got.text.find("\r\n")), "HTTP/1.1 " + std::to_string(t.status) + " Reason");
    EXPECT_EQ(int(got.framing), int(t.framing));
    // Checked beside the Connection line because the two must agree: a head that says keep-alive
    // on a connection about to close would mislead the client.
    EXPECT_EQ(got.keep_alive, t.keep_alive);
    const auto lines = lines_of(got.text);
    for (const auto& l : t.present) EXPECT_TRUE(has_line(lines, l)) << l << " in\n" << got.text;
    for (const auto& f : t.absent) EXPECT_FALSE(has_field(lines, f)) << f << " in\n" << got.text;
  }
}

TEST(proxy_target, reads_what_the_option_takes) {
  // In a refused row the host, port and base are only fillers; they are not compared.
  struct row {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* base;
  };
  const row rows[] = {
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, ""},
      {"http://localhost:3000/", true, "localhost", 3000, ""},
      {"http://[::1]:9000/v1/", true, "::1", 9000, "/v1"},
      {"http://127.0.0.1", true, "127.0.0.1", 80, ""},
      {"https://127.0.0.1:8080", false, "", 0, ""},
      {"127.0.0.1:8080", false, "", 0, ""},
      {"http://:8080", false, "", 0, ""},
      {"http://127.0.0.1:0", false, "", 0, ""},
      {"http://127.0.0.1:65536", false, "", 0, ""},
      {"http://127.0.0.1:80x", false, "", 0, ""},
      {"http://127.0.0.1:", false, "", 0, ""},
      {"http://[::1", false, "", 0, ""},
      {"http://user@127.0.0.1:80", false, "", 0, ""},
      {"http://127.0.0.1:80/a?b", false, "", 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    proxy_target t;
    // Fresh for each row, so that text from an earlier refusal cannot be taken for this row's.
    std::string problem;
    const bool ok = read_proxy_target(r.text, t, problem);
    EXPECT_EQ(ok, r.ok) << problem;
    // A problem is reported exactly when the text is refused: a success must leave the string
    // empty, a refusal must say something.
    EXPECT_EQ(ok, problem.empty());
    // The target's parts are compared only when the text was both accepted and meant to be; a
    // mismatch has been reported above.
    if (!ok || !r.ok) continue;
    EXPECT_EQ(t.host, r.host);
    EXPECT_EQ(t.port, r.port);
    EXPECT_EQ(t.base_path, r.base);
  }
}

TEST(proxy_target, only_loopback_unless_allowed) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LocalHost"}) EXPECT_TRUE(is_loopback(h)) << h;
  for (const char* h : {"10.0.0.1", "192.0.2.1", "::", "::ffff:10.0.0.1", "example.com", "localhost.example", "128.0.0.1"})
    EXPECT_FALSE(is_loopback(h)) << h;
  server web{http_fixture::server_options()};
  proxy_target remote;
  std::string problem;
  // Reading accepts a remote address, as it judges only the form of the text. Whether the address
  // may be used is decided by forward.
  ASSERT_TRUE(read_proxy_target("http://192.0.2.1:80", remote, problem));
  // With default options the remote target is refused, and the message has to name it so that the
  // user can tell which one was meant.
  EXPECT_FALSE(forward(web, "/api", remote, {}, problem));
  EXPECT_NE(problem.find("http://192.0.2.1:80"), std::string::npos) << problem;
  proxy_options allow;
  allow.allow_remote = true;
  // The same target passes once remote ones are allowed. Only the result is checked, since problem
  // still holds text from the refusal above.
  EXPECT_TRUE(forward(web, "/api", remote, allow, problem));
}
