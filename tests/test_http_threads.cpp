// A server on several threads: where owner handlers and upgrades run, answers kept in
// order across a trip to the owner's thread, connections handed round, a taken port, and
// a stop with work in flight. Clients are blocking sockets on threads of their own; the
// owner's dispatcher runs on this thread.
// ctest-label: threads
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "async_peer.h"
#include "http_client.h"
#include "http_fixture.h"

using namespace http_fixture;
using async_test::run_until;

namespace {

// The threads a handler ran on.
struct thread_log {
  std::mutex lock;
  std::set<std::thread::id> seen;
  void note() {
    std::lock_guard<std::mutex> hold(lock);
    seen.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};

tool::http::response text_answer(const std::string& text) {
  tool::http::response a;
  a.set_header("Content-Type", "text/plain");
  a.set_body(text);
  return a;
}

// Runs f on n client threads while this thread drives the server; their results.
std::vector<std::string> on_clients(int n, const std::function<std::string(int)>& f) {
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < n; ++i) running.push_back(std::async(std::launch::async, f, i));
  EXPECT_TRUE(run_until([&] {
    for (auto& r : running)
      if (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  }, 60));
  std::vector<std::string> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

// "/any", answered "any" on whichever thread the request came, which log notes.
void handle_anywhere(tool::http::server& web, thread_log& log) {
  tool::http::handler_options anywhere;
  anywhere.any_thread = true;
  web.handle("/any", [&log](const tool::http::request&) {
    log.note();
    return text_answer("any");
  }, anywhere);
}

std::string get(const std::string& path, bool last = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
}

// A masked client text frame.
std::string text_frame(const std::string& payload) {
  std::string f = {char(0x81), char(0x80 | payload.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ (i % 4 + 1));
  return f;
}

struct echo : tool::http::websocket_session {
  explicit echo(thread_log& log) : log(log) {}
  void on_open() override { log.note(); }
  void on_text(tool::slice<char16_t> text) override {
    log.note();
    send_text(text);
  }
  thread_log& log;
};

}  // namespace

TEST(HttpThreads, OwnerHandlersRunOnTheOwnersThreadAndAnswersKeepTheirOrder) {
  site s;
  tool::http::server_options o;
  o.threads = 4;
  tool::http::server web(o);
  thread_log owner, any;
  web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(s.archive)));
  web.handle("/owner", [&](const tool::http::request& r) {
    owner.note();
    return text_answer("owner " + std::to_string(r.body.size()));
  });
  handle_anywhere(web, any);
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  ASSERT_EQ(web.threads(), 4u);
  const int port = web.port();

  // Pipelined: an answer from the owner's thread, then one made where the request came,
  // a body for the owner, and the owner again; they must come back in that order.
  const std::vector<std::string> streams = on_clients(16, [port](int) {
    client c(port);
    c.send(get("/owner") + get("/index.html") +
           "POST /owner HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" + get("/any") +
           get("/owner", true));
    return c.read_all();
  });
  for (const std::string& stream : streams) {
    const std::vector<parsed> answers = split_answers(stream);
    ASSERT_EQ(answers.size(), 5u) << stream;
    EXPECT_EQ(answers[0].body, "owner 0");
    EXPECT_EQ(answers[1].body, "<!DOCTYPE html><title>t</title>");
    EXPECT_EQ(answers[2].body, "owner 3");
    EXPECT_EQ(answers[3].body, "any");
    EXPECT_EQ(answers[4].body, "owner 0");
  }
  EXPECT_EQ(owner.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  // Sixteen connections spread by the system over four listeners: more than one took them.
  EXPECT_GT(any.threads().size(), 1u);
  EXPECT_TRUE(run_until([&] { return web.connection_count() == 0; }));
}

// Sessions for the owner are handed to its thread; those for any thread stay where they
// came. Either way the bytes that followed the handshake reach the session.
class HttpThreadsUpgrades : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(, HttpThreadsUpgrades, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AnyThread" : "OwnersThread"; });

TEST_P(HttpThreadsUpgrades, SessionsRunWhereTheirOptionsSayAndHearTheBytesAfterTheHandshake) {
  tool::http::server_options o;
  o.threads = 4;
  tool::http::server web(o);
  thread_log sessions;
  tool::http::websocket_options where;
  where.any_thread = GetParam();
  tool::http::serve_websocket(
      web, "/ws", [&](const tool::http::request&) { return std::make_unique<echo>(sessions); }, where);
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  const int port = web.port();

  std::atomic<int> open{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 8; ++i)
    running.push_back(std::async(std::launch::async, [&, i] {
      client c(port);
      // The frame follows the handshake in the same write: it must reach the session. Odd
      // clients ask for a page first, whose answer must leave before the connection moves.
      const std::string hello = "hello " + std::to_string(i);
      c.send(std::string(i % 2 ? "GET /before HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "") + "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
             text_frame(hello));
      // The 101, then the echo: an unmasked frame of two bytes and the text.
      std::string got;
      const auto end_of_101 = [&] {
        const size_t at = got.find("HTTP/1.1 101");
        return at == std::string::npos ? at : got.find("\r\n\r\n", at);
      };
      while (end_of_101() == std::string::npos) {
        const std::string more = c.read_at_least(1);
        if (more.empty()) return got;
        got += more;
      }
      const size_t whole = end_of_101() + 4 + 2 + hello.size();
      if (got.size() < whole) got += c.read_at_least(whole - got.size());
      ++open;
      released.wait();
      return got;
    }));
  ASSERT_TRUE(run_until([&] { return open == 8; }, 60));
  EXPECT_EQ(web.upgraded_count(), 8u);
  release.set_value();
  for (int i = 0; i < 8; ++i) {
    std::string got;
    ASSERT_TRUE(run_until([&] { return running[size_t(i)].wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    got = running[size_t(i)].get();
    EXPECT_EQ(got.rfind(i % 2 ? "HTTP/1.1 404" : "HTTP/1.1 101", 0), 0u) << got;
    const std::string hello = "hello " + std::to_string(i);
    EXPECT_EQ(got.substr(got.size() - hello.size()), hello) << got;
  }
  if (!GetParam()) {
    EXPECT_EQ(sessions.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  }
  EXPECT_TRUE(run_until([&] { return web.upgraded_count() == 0 && web.connection_count() == 0; }));
}

TEST(HttpThreads, HandedRoundConnectionsGoToEveryThreadInTurn) {
  tool::http::server_options o;
  o.threads = 4;
  o.hand_round = true;
  tool::http::server web(o);
  thread_log any;
  handle_anywhere(web, any);
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  const int port = web.port();
  for (int i = 0; i < 8; ++i) {
    const std::vector<std::string> got = on_clients(1, [port](int) {
      client c(port);
      c.send(get("/any", true));
      return c.read_all();
    });
    ASSERT_EQ(split_answers(got[0]).size(), 1u);
    EXPECT_EQ(split_answers(got[0])[0].body, "any");
  }
  EXPECT_EQ(any.threads().size(), 4u);
}

TEST(HttpThreads, LimitsHoldForTheWholeServer) {
  tool::http::server_options o;
  o.threads = 4;
  o.max_connections = 6;
  tool::http::server web(o);
  web.handle("/", [](const tool::http::request&) { return text_answer("hi"); });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < 12; ++i) held.push_back(std::make_unique<client>(web.port()));
  // Past the limit each thread closes what it accepts; six stay, whichever thread took them.
  int closed = 0;
  for (auto& c : held) {
    bool gone = false;
    on_clients(1, [&](int) {
      c->send(get("/"));
      gone = c->read_answer().empty();
      return std::string();
    });
    closed += gone;
  }
  EXPECT_EQ(closed, 6);
  EXPECT_EQ(web.connection_count(), 6u);
}

TEST(HttpThreads, ATakenPortIsRefusedAsWithOneThread) {
  tool::http::server_options o;
  o.threads = 4;
  tool::http::server first(o);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(run_until([&] { return first.listening(); }));
  for (unsigned threads : {1u, 4u}) {
    tool::http::server_options same = o;
    same.threads = threads;
    same.port = first.port();
    tool::http::server second(same);
    second.start();
    ASSERT_TRUE(run_until([&] { return second.listening() || second.failed(); }));
    EXPECT_EQ(second.failed(), UV_EADDRINUSE) << threads << " threads";
  }
}

TEST(HttpThreads, StoppingWithRequestsOnTheirWayToTheOwnerEndsEveryThread) {
  site s;
  tool::http::server_options o;
  o.threads = 4;
  auto web = std::make_unique<tool::http::server>(o);
  web->mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(s.archive)));
  web->handle("/owner", [](const tool::http::request&) { return text_answer("owner"); });
  ASSERT_TRUE(web->start());
  ASSERT_TRUE(run_until([&] { return web->listening(); }));
  const int port = web->port();
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<client>(port));
    clients.back()->send(get("/owner") + get("/index.html"));
  }
  // Requests wait on their way to this thread, which has not run them: the stop must
  // drop them with their connections, and every thread must end.
  ASSERT_TRUE(run_until([&] { return web->connection_count() == 16; }));
  web.reset();
  for (auto& c : clients) {
    c->read_all();
    EXPECT_TRUE(c->closed_by_server());
  }
}
