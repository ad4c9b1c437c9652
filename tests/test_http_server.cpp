// The HTTP server over real sockets: keep-alive and pipelining, large bodies in pieces,
// snapshots kept alive while they are sent, timeouts, the connection limit and the
// hand-over of an upgraded connection. Clients are blocking sockets on other threads;
// the server runs on this thread's dispatcher.
// ctest-label: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "async_peer.h"
#include "http_client.h"
#include "http_fixture.h"
#include "tool/mm_file.h"
#include "tool/vrx/served.h"

using namespace http_fixture;
using async_test::run_until;

namespace {

// A site with one large, incompressible entry beside the small ones. With a mapped
// file, the archive is written to a file and served from its mapping. Made while no
// server runs on other threads: the pack's capture of standard output opens a file by
// mkstemp and libuv closes sockets by a raw system call, neither of which
// ThreadSanitizer sees, so a socket's number taken again by the capture reads to it as
// a race.
std::shared_ptr<const tool::vrx> archive_with_big(const std::string& name, std::string& big,
                                                  std::shared_ptr<tool::mm_file>* mapped = nullptr,
                                                  size_t big_size = 3 * 1024 * 1024 + 17) {
  auto root = vrx_fixture::scratch(name);
  big.resize(big_size);
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  vrx_fixture::write_file(root / "big.bin", big);
  vrx_fixture::write_file(root / "small.txt", "small");
  vrx_fixture::write_file(root / "index.html", "<p>hi</p>");
  vrx_fixture::packed p = vrx_fixture::pack(root.string());
  if (mapped) {
    const auto path = vrx_fixture::scratch(name + "-file") / "site.bin";
    vrx_fixture::write_file(path, vrx_fixture::as_string(p.view()));
    auto file = std::make_shared<tool::mm_file>();
    EXPECT_NE(file->open(tool::ustring(path.string().c_str()).c_str()), nullptr);
    *mapped = file;
    return std::shared_ptr<const tool::vrx>(new tool::vrx(tool::slice<unsigned char>(file->data, file->length)),
                                            [file](const tool::vrx* a) { delete a; });
  }
  auto bytes = std::make_shared<std::vector<unsigned char>>(std::move(p.bytes));
  return std::shared_ptr<const tool::vrx>(new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
                                          [bytes](const tool::vrx* a) { delete a; });
}

class live_server;
using live_server_access = live_server;
void live_server_pipelined(live_server_access& t, bool half_close = false);

class live_server : public testing::Test {
 public:
  std::string big;
  std::unique_ptr<tool::http::server> web;
  std::shared_ptr<tool::mm_file> mapped;

  // The snapshot the mount serves, which the server's threads take while a test moves
  // it on.
  std::shared_ptr<const tool::vrx> current() {
    std::lock_guard<std::mutex> hold(current_lock_);
    return current_;
  }
  void serve(std::shared_ptr<const tool::vrx> next) {
    std::lock_guard<std::mutex> hold(current_lock_);
    current_ = std::move(next);
  }

  // Serves current; with from_file, an archive mapped from a file whose stored entries
  // go out with sendfile.
  void start(tool::http::server_options o = http_fixture::server_options(), bool from_file = false) {
    web = std::make_unique<tool::http::server>(o);
    auto mount = std::make_shared<tool::http::archive_mount>([this] { return current(); });
    if (from_file) {
      serve(archive_with_big("server-mapped", big, &mapped));
      mount->file = {mapped->descriptor, tool::slice<unsigned char>(mapped->data, mapped->length)};
    }
    web->mount("/", mount);
    ASSERT_TRUE(web->start());
    ASSERT_TRUE(run_until([&] { return web->listening() || web->failed(); }));
    ASSERT_TRUE(web->listening());
  }
  // Runs the server until the client's work on another thread is done. The bound only
  // matters on failure: 50,000 pipelined requests take some 20 s under ThreadSanitizer.
  template <class F>
  auto with_client(F work) {
    auto done = std::async(std::launch::async, work);
    EXPECT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 300));
    return done.get();
  }
  void TearDown() override {
    if (web) web->stop();
    web.reset();
    run_until([] { return false; }, 0);
  }

 private:
  std::mutex current_lock_;
  std::shared_ptr<const tool::vrx> current_ = archive_with_big("server", big);
};

// 100 pipelined requests, large answers among small ones and refusals, then a last one
// that asks for the close, or (half_close) after which the client ends its sending side:
// every request read is still answered before the server closes.
void live_server_pipelined(live_server_access& t, bool half_close) {
  const int port = t.web->port();
  const std::string& big = t.big;
  std::string requests;
  for (int i = 0; i < 100; ++i)
    requests += std::string("GET /") + (i % 10 == 3 ? "big.bin" : i % 2 ? "small.txt" : "nothing") +
                " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  requests += std::string("GET /index.html HTTP/1.1\r\nHost: localhost\r\n") +
              (half_close ? "" : "Connection: close\r\n") + "\r\n";
  const std::string stream = t.with_client([&] {
    client c(port);
    c.send(requests);
    if (half_close) c.half_close();
    return c.read_all();  // until the server closes
  });
  const std::vector<parsed> answers = split_answers(stream);
  ASSERT_EQ(answers.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    if (i % 10 == 3) {
      EXPECT_EQ(answers[size_t(i)].status, 200);
      EXPECT_TRUE(answers[size_t(i)].body == big);
    } else if (i % 2) {
      EXPECT_EQ(answers[size_t(i)].body, "small");
    } else {
      EXPECT_EQ(answers[size_t(i)].status, 404);
    }
    EXPECT_NE(answers[size_t(i)].head.find("Connection: keep-alive"), std::string::npos);
  }
  EXPECT_EQ(answers[100].body, "<p>hi</p>");
  EXPECT_NE(answers[100].head.find(half_close ? "Connection: keep-alive" : "Connection: close"), std::string::npos);
}

TEST_F(live_server, pipelined_answers_in_order_with_large_bodies) {
  start();
  live_server_pipelined(*this);
}

TEST_F(live_server, pipelined_answers_sent_from_the_archive_file) {
  start(http_fixture::server_options(), true);
  live_server_pipelined(*this);
}

// More requests pipelined behind large answers than the server holds (a megabyte): it
// stops reading until answers have gone, so every request is answered, in order.
TEST_F(live_server, pipelining_past_what_is_held_loses_nothing) {
  start();
  const int port = web->port();
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const int small = 50000;
  for (int i = 0; i < small; ++i) requests += "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  requests += "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_GT(requests.size(), 2u << 20) << "past the held limit with room to spare";
  const std::string stream = with_client([&] {
    client c(port);
    auto sent = std::async(std::launch::async, [&] { c.send(requests); });
    std::string got = c.read_all();
    sent.wait();
    return got;
  });
  const std::vector<parsed> answers = split_answers(stream);
  ASSERT_EQ(answers.size(), size_t(20 + small + 1));
  for (size_t i = 0; i < answers.size(); ++i)
    if (answers[i].body != (i < 20 ? big : i < size_t(20 + small) ? "small" : "<p>hi</p>")) FAIL() << "answer " << i;
}

TEST_F(live_server, half_closed_client_gets_every_answer) {
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file);
    start(http_fixture::server_options(), from_file);
    live_server_pipelined(*this, true);
    web->stop();
  }
}

// The source moves on to another snapshot while a large body is being sent; the answer
// keeps the old one alive, and the next request sees the new one.
TEST_F(live_server, snapshot_kept_alive_until_sent) {
  std::string other_big;
  std::shared_ptr<const tool::vrx> next = archive_with_big("server-next", other_big);  // see archive_with_big
  start();
  const int port = web->port();
  std::promise<void> asked;
  auto client_work = std::async(std::launch::async, [&] {
    client c(port);
    c.send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string first = c.read_at_least(1);  // the answer has begun
    asked.set_value();
    first = c.read_answer(first);
    c.send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return std::make_pair(first, c.read_all());
  });
  auto asked_future = asked.get_future();
  ASSERT_TRUE(run_until([&] { return asked_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  serve(std::move(next));  // the old snapshot's last holder is the answer
  ASSERT_TRUE(run_until([&] { return client_work.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
  auto [first, second] = client_work.get();
  const auto a = split_answers(first), b = split_answers(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(a[0].body == big);
  EXPECT_TRUE(b[0].body == other_big);  // the same bytes: a fresh archive, a fresh cache
}

// A client that stops reading a large answer, or reads a byte now and then, holds it
// (and the snapshot it comes from) for the send time only: then the connection goes.
TEST_F(live_server, answers_not_read_hold_their_snapshot_for_the_send_time_only) {
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle);
    serve(archive_with_big("server-stalled", big, nullptr, 24 * 1024 * 1024));
    std::weak_ptr<const tool::vrx> pinned = current();
    std::string small;
    std::shared_ptr<const tool::vrx> after = archive_with_big("server-after", small, nullptr, 10);
    tool::http::server_options o = http_fixture::server_options();
    o.send_timeout_ms = 300;
    o.min_send_rate = uint64_t(1) << 40;  // the base time alone
    start(o);
    std::atomic<bool> stop{false}, asked{false};
    auto stalled = std::async(std::launch::async, [&, port = web->port()] {
      client c(port, 4096);
      c.send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
      asked = true;
      while (!stop) {
        if (trickle) c.read_at_least(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    ASSERT_TRUE(run_until([&] { return asked && web->connection_count() == 1; }));
    serve(std::move(after));
    EXPECT_TRUE(run_until([&] { return web->connection_count() == 0; }, 20))
        << web->connection_count() << " connections still open";
    // A request moves the mount on: then nothing holds the old snapshot.
    EXPECT_EQ(with_client([port = web->port()] {
                client c(port);
                c.send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
                return split_answers(c.read_all()).size();
              }),
              1u);
    // (Its last holder may let go of it on another thread a moment after the close.)
    EXPECT_TRUE(run_until([&] { return pinned.expired(); }));
    stop = true;
    stalled.get();
    web->stop();
  }
}

TEST_F(live_server, slow_head_and_idle_connections_are_closed) {
  tool::http::server_options o = http_fixture::server_options();
  o.head_timeout_ms = 150;
  o.keep_alive_timeout_ms = 300;
  start(o);
  const int port = web->port();
  const auto [slow_closed, idle_closed, idle_answered, busy_answer] = with_client([&] {
    client slow(port), idle(port), busy(port);
    slow.send("GET / HTTP/1.1\r\nHo");  // never finished
    idle.send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string answered = idle.read_at_least(10);
    // The busy one keeps sending whole requests: every answer comes back.
    std::string got;
    for (int i = 0; i < 5; ++i) {
      busy.send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
      got += busy.read_answer();
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return std::make_tuple(slow.closed_by_server(), idle.closed_by_server(), answered, got);
  });
  EXPECT_TRUE(slow_closed);
  EXPECT_TRUE(idle_closed);
  EXPECT_EQ(idle_answered.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(split_answers(busy_answer).size(), 5u);
}

// A head that begins after an answered request has the head time from its first byte,
// whether it came in the same read as that request or after its answer; the idle time
// here is longer than the clients wait.
TEST_F(live_server, head_after_a_request_gets_the_head_time) {
  tool::http::server_options o = http_fixture::server_options();
  o.head_timeout_ms = 100;
  o.keep_alive_timeout_ms = 60000;
  start(o);
  const int port = web->port();
  const auto closed = with_client([&] {
    const std::string request = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", begun = "GET / HTTP/1.1\r\nHo";
    client same_read(port), later(port);
    same_read.send(request + begun);
    later.send(request);
    const bool answered = same_read.read_answer().find("small") != std::string::npos &&
                          later.read_answer().find("small") != std::string::npos;
    later.send(begun);
    return std::make_pair(answered && same_read.closed_by_server(), answered && later.closed_by_server());
  });
  EXPECT_TRUE(closed.first);
  EXPECT_TRUE(closed.second);
}

TEST_F(live_server, connections_past_the_limit_are_closed_at_once) {
  tool::http::server_options o = http_fixture::server_options();
  o.max_connections = 2;
  start(o);
  const int port = web->port();
  const auto [third_closed, first_answer] = with_client([&] {
    client one(port), two(port);
    one.send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string first = one.read_at_least(10);
    two.send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    two.read_at_least(10);
    client three(port);
    three.send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return std::make_pair(three.closed_by_server(), first);
  });
  EXPECT_TRUE(third_closed);
  EXPECT_EQ(first_answer.substr(0, 15), "HTTP/1.1 200 OK");
}

// An upgrade path hands the connection over after its head: the bytes after the head,
// and all that follow, reach the takeover, which writes through the channel.
TEST_F(live_server, upgrade_hands_the_connection_over) {
  struct echo : tool::http::takeover {
    tool::http::channel& out;
    explicit echo(tool::http::channel& c) : out(c) {}
    void on_bytes(tool::slice<unsigned char> b) override {
      out.send(b);
      if (std::string(reinterpret_cast<const char*>(b.start), size_t(b.length)).find('!') != std::string::npos)
        out.finish();
    }
  };
  start();
  web->upgrade("/echo", [](const tool::http::request& r, tool::http::channel& c, tool::http::response& a)
                            -> std::unique_ptr<tool::http::takeover> {
    if (!r.header("Upgrade") || *r.header("Upgrade") != "echo") return nullptr;  // a refusal, as filled in
    a.status = 101;
    a.set_header("Upgrade", "echo");
    a.set_header("Connection", "Upgrade");
    return std::make_unique<echo>(c);
  });
  const int port = web->port();
  const auto [taken, refused] = with_client([&] {
    client c(port);
    c.send("GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nfirst ");
    std::string got = c.read_at_least(60);
    c.send("GET / HTTP/1.1 is not HTTP now!");
    got += c.read_all();
    client other(port);
    other.send("GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n");
    return std::make_pair(got, other.read_all());
  });
  EXPECT_EQ(taken.substr(0, 32), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(taken.find("Content-Length"), std::string::npos);
  EXPECT_EQ(taken.substr(taken.find("\r\n\r\n") + 4), "first GET / HTTP/1.1 is not HTTP now!");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 400");
}

// A stream route takes each request's body as it is read (chunked framing removed) and
// writes its own answer; the connection then reads HTTP again: answers to pipelined
// requests come in order. After tunnel(), the bytes behind the head and all that follow
// reach the exchange as they are.
TEST_F(live_server, stream_route_takes_the_body_and_gives_the_connection_back) {
  struct echo : tool::http::exchange {
    tool::http::exchange_channel& out;
    bool upgrade;
    std::string body;
    echo(tool::http::exchange_channel& c, bool u) : out(c), upgrade(u) {}
    void on_start() override {
      if (!upgrade) return;
      const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
      out.send(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
      out.tunnel();
    }
    void on_body(tool::slice<unsigned char> b) override {
      if (upgrade) return out.send(b);
      body.append(reinterpret_cast<const char*>(b.start), size_t(b.length));
    }
    void on_body_end() override {
      if (upgrade) return;
      tool::http::response a;
      a.set_body("got " + body);
      out.reply(std::move(a));
    }
  };
  start();
  web->stream("/s", [](const tool::http::request& r, tool::http::exchange_channel& c) {
    return std::make_unique<echo>(c, r.header("Upgrade") != nullptr);
  });
  const int port = web->port();
  const auto [answers, tunnelled] = with_client([&] {
    client c(port);
    c.send("POST /s/a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
           "POST /s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
           "GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string all = c.read_all();
    client t(port);
    t.send("GET /s HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nfirst ");
    std::string got = t.read_at_least(70);
    t.send("then more");
    while (got.find("more") == std::string::npos) {
      const std::string piece = t.read_at_least(1);
      if (piece.empty()) break;
      got += piece;
    }
    return std::make_pair(all, got);
  });
  const std::vector<parsed> got = split_answers(answers);
  ASSERT_EQ(got.size(), 3u) << answers;
  EXPECT_EQ(got[0].body, "got hello");
  EXPECT_EQ(got[1].body, "got abcde");
  EXPECT_EQ(got[2].body, "small");
  EXPECT_EQ(tunnelled.substr(tunnelled.find("\r\n\r\n") + 4), "first then more");
}

// Tags made from many threads at once come out once and the same for everyone.
TEST(served_archive, tags_from_many_threads) {
  std::string big;
  const auto archive = archive_with_big("tags", big);
  for (int round = 0; round < 5; ++round) {
    tool::served_archive served(archive);
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (unsigned n = 1; n <= 3; ++n) seen[size_t(t)] += std::string(served.etag(n));
      });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0].size(), 3 * 34u);
  }
}

}  // namespace
