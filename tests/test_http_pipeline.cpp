// The answer pipeline as a plain function and through a socket: for each request of a
// table, the bytes the server sends (Date aside) are the head and body the pipeline's
// answer makes, so a transport without a socket (a webview's scheme) answers alike.
// ctest-label: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "async_peer.h"
#include "http_fixture.h"

using namespace http_fixture;
using async_test::run_until;

namespace {

// A blocking client socket whose reads give up after 30 s, so that a test fails
// instead of hanging.
struct client {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  explicit client(int port) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::close(std::exchange(fd, -1));
  }
  ~client() { ::close(fd); }
  void send(const std::string& text) {
    for (size_t at = 0; fd >= 0 && at < text.size();) {
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
  }
  // Until n bytes came, or the close.
  std::string read(size_t n = SIZE_MAX) {
    std::string got;
    char buf[65536];
    for (ssize_t k; got.size() < n && (k = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0)) > 0;)
      got.append(buf, size_t(k));
    return got;
  }
};

// One request on its own connection, answered and closed: everything the server sent.
std::string round_trip(int port, const std::string& text) {
  client c(port);
  c.send(text);
  return c.read();
}

// Runs work on another thread while this thread's dispatcher serves.
template <class F>
auto beside_the_server(F work) {
  auto done = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 90));
  return done.get();
}

// The Date field's value replaced by a fixed one.
std::string without_date(const std::string& s) {
  const size_t at = s.find("\r\nDate: ");
  if (at == std::string::npos) return s;
  return s.substr(0, at + 8) + "D" + s.substr(s.find("\r\n", at + 8));
}

// What a connection sends for the answer: the head, and the body unless there is none.
std::string as_sent(const tool::http::response& a, bool keep_alive) {
  std::string s = tool::http::write_head(a, "D", keep_alive && !a.close);
  if (!a.head_only && a.status != 304 && a.status != 204) s += body_of(a);
  return s;
}

}  // namespace

TEST(pipeline, answers_alike_through_a_socket_and_as_a_function) {
  site files{"pipeline"};
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
  web.mount("/app", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
  web.handle("/api", [](const tool::http::request& r) {
    tool::http::response a;
    a.set_header("Content-Type", "text/plain");
    a.set_body(r.method + " " + r.path + " ? " + r.query + " [" + r.body + "]");
    return a;
  });
  web.handle("/api/small", [](const tool::http::request& r) { return tool::http::status_response(200, r.body); },
             {4});
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening() || web.failed(); }));
  ASSERT_TRUE(web.listening());

  const std::string host = "\r\nHost: 127.0.0.1\r\nConnection: close";
  const std::string tag = header_of(web.answer(parse("GET /js/app.js HTTP/1.1" + host + "\r\n\r\n")), "ETag");
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1" + host,
      "HEAD /index.html HTTP/1.1" + host,
      "GET /JS/./x/../APP.JS HTTP/1.1" + host,
      "GET /js/app.js HTTP/1.1" + host + "\r\nAccept-Encoding: gzip, br",
      "GET /js/app.js HTTP/1.1" + host + "\r\nIf-None-Match: " + tag,
      "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=2-5",
      "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=18-",
      "GET /js/app.js HTTP/1.1" + host + "\r\nRange: bytes=0-0\r\nIf-Range: \"old\"",
      "GET /docs HTTP/1.1" + host,
      "GET /app HTTP/1.1" + host,
      "GET /app/docs/ HTTP/1.1" + host,
      "GET /nothing HTTP/1.1" + host,
      "POST /index.html HTTP/1.1" + host,
      "GET /api/x%20y?q=1 HTTP/1.1" + host,
      "HEAD /api HTTP/1.1" + host,
      "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close",
      "GET / HTTP/1.1\r\nConnection: close",
      "GET / HTTP/1.0",
      "POST /api/x HTTP/1.1" + host + "\r\nContent-Length: 5\r\n\r\nhello",
      "POST /api/x HTTP/1.1" + host + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n",
      "POST /api/small HTTP/1.1" + host + "\r\nContent-Length: 4\r\n\r\nfour",
      "POST /api/small HTTP/1.1" + host + "\r\nContent-Length: 5\r\n\r\nhello",
      "POST /api/small HTTP/1.1" + host + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
      "POST /index.html HTTP/1.1" + host + "\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    const std::string text = head + "\r\n\r\n";
    // The function is handed the whole request, body and all; what refuses it (its
    // route, or the reader on the socket) is where the two transports differ.
    const tool::http::request r = parse(text, [](const tool::http::request&) { return uint64_t(1) << 30; });
    const std::string expected = as_sent(web.answer(r), r.keep_alive);
    EXPECT_EQ(without_date(beside_the_server([&] { return round_trip(web.port(), text); })), expected);
  }
}

// Request bodies over a socket: a MiB to an owner handler and one byte more, the
// interim 100 for a client that waits for it, a body that stops coming, and the
// server's head limits.
TEST(pipeline, request_bodies_through_a_socket) {
  tool::http::server_options o = http_fixture::server_options();
  o.body_timeout_ms = 300;
  o.head_timeout_ms = o.keep_alive_timeout_ms = 120000;
  o.limits.max_head = 1024;
  tool::http::server web(o);
  web.handle("/echo", [](const tool::http::request& r) {
    tool::http::response a;
    a.set_body(r.body);
    return a;
  });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening() || web.failed(); }));
  const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  const int port = web.port();

  // The limit is a MiB; one byte more is refused on the head alone, before the body (a
  // server that closes with a body unread would reset the connection under the answer).
  const std::string mib = async_test::pattern(1 << 20);
  const std::string echoed = beside_the_server(
      [&] { return round_trip(port, post + "Content-Length: " + std::to_string(mib.size()) + "\r\n\r\n" + mib); });
  EXPECT_EQ(echoed.substr(0, 15), "HTTP/1.1 200 OK");
  const size_t end = echoed.find("\r\n\r\n");
  EXPECT_TRUE(end != std::string::npos && echoed.compare(end + 4, std::string::npos, mib) == 0);
  const std::string refused = beside_the_server(
      [&] { return round_trip(port, post + "Content-Length: " + std::to_string(mib.size() + 1) + "\r\n\r\n"); });
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 413");

  const std::string continued = beside_the_server([&] {
    client c(port);
    c.send(post + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    std::string got = c.read(25);
    c.send("abc");
    return got + c.read();
  });
  EXPECT_EQ(continued.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(continued.substr(continued.size() - 3), "abc");

  const auto started = std::chrono::steady_clock::now();
  const std::string stalled = beside_the_server([&] {
    client c(port);
    // The interim answer's write must not restart the clock.
    c.send(post + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\nab");
    return c.read();  // until the server closes
  });
  EXPECT_EQ(stalled, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  const std::string long_head =
      beside_the_server([&] { return round_trip(port, "GET /echo HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n"); });
  EXPECT_EQ(long_head.substr(0, 12), "HTTP/1.1 431");
}
