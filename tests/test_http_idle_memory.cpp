// What an idle keep-alive HTTP connection keeps once its answer is out, counted with the
// allocator's bytes in use against the size of the connection object itself: its
// buffers, its write request and what it read of the request are given back. Clients
// are blocking sockets on another thread; the server runs on this thread, on one
// thread of its own so that every connection is counted in this thread's heap.
// ctest-label: threads
#include <gtest/gtest.h>
#include <malloc.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async_peer.h"
#include "http_client.h"
#include "http_fixture.h"
#include "tool/http/connection.h"

using namespace http_fixture;
using async_test::run_until;

namespace {

// Bytes handed out, from the heap and as mappings of their own.
size_t in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

bool heap_is_counted() {
  auto* volatile probe = static_cast<char*>(malloc(1 << 20));
  probe[0] = 1;
  const size_t with = in_use();
  free(probe);
  return with >= in_use() + (1 << 20);  // a sanitizer's allocator is not the one counted
}

TEST(IdleHttpConnection, HoldsLittleBesideItself) {
  if (!heap_is_counted()) GTEST_SKIP() << "the allocator's bytes in use cannot be counted here";
  site s;
  tool::http::server_options o;
  o.threads = 1;
  o.max_connections = 1000;
  tool::http::server web(o);
  web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(s.archive)));
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening() || web.failed(); }));
  ASSERT_TRUE(web.listening());
  const int port = web.port();

  // Each client fetches the page on a connection of its own, and keeps it open.
  std::vector<std::unique_ptr<client>> held;
  auto fetch = [&](size_t n) {
    return std::async(std::launch::async, [&, n] {
      for (size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<client>(port);
        c->send("GET /index.html HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a client that names itself at length\r\n"
                "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n\r\n");
        if (c->read_answer().find("200 OK") == std::string::npos) return false;
        held.push_back(std::move(c));
      }
      return true;
    });
  };
  auto settle = [&](std::future<bool> done, unsigned open) {
    EXPECT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120));
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(run_until([&] { return web.connection_count() == open; }));
    for (int i = 0; i < 3; ++i) tool::async::dispatch::current(true)->heartbeat();
  };
  settle(fetch(1), 1);  // what the server keeps for all: its read buffer, and the like
  held.clear();
  EXPECT_TRUE(run_until([&] { return web.connection_count() == 0; }));
  held.reserve(301);

  constexpr size_t count = 300;
  const size_t before = in_use();
  settle(fetch(count), count);
  const size_t per_connection = (in_use() - before) / count;
  // The object, the allocator's header, libuv's slot for the descriptor and the
  // server's for the connection; no write buffer, write request, answer queue or request.
  EXPECT_LE(per_connection, sizeof(tool::http::connection) + 192)
      << "the connection object is " << sizeof(tool::http::connection) << " bytes";

  held.clear();
  EXPECT_TRUE(run_until([&] { return web.connection_count() == 0; }));
  web.stop();
  run_until([] { return false; }, 0);
}

}  // namespace
