// The answer pipeline as a plain function and through a socket: for each request of a
// table, the bytes the server sends (Date aside) are the head and body the pipeline's
// answer makes, so a transport without a socket (a webview's scheme) answers alike.
// ctest-label: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "async_peer.h"
#include "http_fixture.h"

using namespace http_fixture;
using async_test::run_until;

namespace {

// One request on its own connection, answered and closed: everything the server sent.
std::string exchange(int port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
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
  tool::http::server web;
  web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
  web.mount("/app", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
  web.handle("/api", [](const tool::http::request& r) {
    tool::http::response a;
    a.set_header("Content-Type", "text/plain");
    a.set_body(r.method + " " + r.path + " ? " + r.query + " [" + r.body + "]");
    return a;
  });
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
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    const std::string text = head + "\r\n\r\n";
    const tool::http::request r = parse(text);
    const std::string expected = as_sent(web.answer(r), r.keep_alive);
    auto sent = std::async(std::launch::async, [&] { return exchange(web.port(), text); });
    ASSERT_TRUE(run_until([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    EXPECT_EQ(without_date(sent.get()), expected);
  }
}
