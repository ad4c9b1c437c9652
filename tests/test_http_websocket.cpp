// The WebSocket server side on the HTTP server, against Debian's python3-websockets as
// the client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "async_peer.h"
#include "http_fixture.h"
#include "tool/http/http.h"

extern char** environ;

using async_test::run_until;
using tool::slice;

namespace {

// Greets, then sends every message back as it came; a fragmented text comes back as
// the word it spells.
struct echo : tool::http::websocket_session {
  void on_open() override { send_text(slice<char>("welcome")); }
  void on_text(slice<char16_t> text) override {
    if (std::u16string(text.start, size_t(text.length)) == u"fragmented") {
      send_text(slice<char>("fragmented"));
      return;
    }
    send_text(text);
  }
  void on_data(slice<unsigned char> data) override { send_message(data, BINARY); }
};

// Runs the Python client to its end while the calling thread's dispatcher serves it;
// returns what it printed.
std::string run_client(const std::string& script, int port, std::string mode = "") {
  const std::string path = std::string(TREEBAKE_TEST_DATA) + "/http/" + script;
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(path.c_str()),
                  const_cast<char*>(port_text.c_str()), mode.empty() ? nullptr : mode.data(), nullptr};
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) return "no client";
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  int status = 0;
  bool ended = false;
  run_until([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended && n == 0;
  }, 60);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return out;
}

}  // namespace

TEST(HttpWebSocket, ServesRfc6455ToARealClient) {
  tool::http::server web{http_fixture::server_options()};
  tool::http::websocket_options options;
  options.allowed_origins.push_back("http://friend.example");
  tool::http::serve_websocket(web, "/echo", [](const tool::http::request&) { return std::make_unique<echo>(); },
                              options);
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));

  const std::string out = run_client("ws_client.py", web.port());
  for (const char* line :
       {"ok greeting first", "ok text 0", "ok binary 0", "ok text 1", "ok text 125", "ok binary 126",
        "ok text 65535", "ok binary 65536", "ok text 1048576", "ok binary 1048576",
        "ok fragmented text as one message", "ok pong", "ok close answered with 1000",
        "ok origin http://evil.example: 403", "ok origin null: 403", "ok origin http://friend.example: 101",
        "ok 101 with the accept value", "ok unmasked frame closed with 880203ea", "done"})
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << " in:\n" << out;
  EXPECT_EQ(out.find("bad "), std::string::npos) << out;
}

// Handshakes RFC 6455 refuses, answered without an upgrade.
TEST(HttpWebSocket, RefusesBadHandshakes) {
  tool::http::server web{http_fixture::server_options()};
  tool::http::serve_websocket(web, "/ws", [](const tool::http::request&) { return std::make_unique<echo>(); });
  const char* good_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct {
    std::string extra;
    int status;
  } cases[] = {
      {std::string(good_key) + "Sec-WebSocket-Version: 8\r\n", 426},
      {"Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n", 400},  // 5 bytes
      {"Sec-WebSocket-Version: 13\r\n", 400},                                  // no key
  };
  for (const auto& c : cases) {
    const std::string text = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                             c.extra + "\r\n";
    tool::http::request r = tool::http::request();
    {
      tool::http::request_reader reader;
      auto got = reader.feed(slice<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
      ASSERT_EQ(int(got.what), int(tool::http::request_reader::outcome::request));
      r = reader.taken();
    }
    const tool::http::upgrade_handler* h = web.upgrade_for(r);
    ASSERT_TRUE(h);
    struct null_channel : tool::http::channel {
      void send(slice<unsigned char>) override {}
      void finish() override {}
      void abandon() override {}
      uint64_t unsent() const override { return 0; }
      void heard() override {}
    } out;
    tool::http::response answer;
    EXPECT_EQ((*h)(r, out, answer), nullptr) << c.extra;
    EXPECT_EQ(answer.status, c.status) << c.extra;
  }
}

namespace {

// Every check the client printed passed, and these were among them.
void expect_lines(const std::string& out, std::initializer_list<const char*> lines) {
  for (const char* line : lines) EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << " in:\n" << out;
  EXPECT_EQ(out.find("bad "), std::string::npos) << out;
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;
}

// An echo that notes the most bytes ever waiting for the client after an answer.
struct measured_echo : echo {
  uint64_t* most = nullptr;
  void on_text(slice<char16_t> text) override {
    send_text(text);
    *most = std::max(*most, waiting());
  }
};

}  // namespace

// A client that sends and never reads: the server stops reading it while its answers
// wait, so they stay near the bound instead of growing with what the client sends; once
// the client reads, every answer comes.
TEST(HttpWebSocket, ClientThatDoesNotReadIsNotHeardWithoutEnd) {
  tool::http::server web{http_fixture::server_options()};
  uint64_t most = 0;
  tool::http::serve_websocket(web, "/echo", [&](const tool::http::request&) {
    auto s = std::make_unique<measured_echo>();
    s->most = &most;
    return s;
  });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  expect_lines(run_client("ws_hostile_client.py", web.port(), "flood"), {"ok every echo came once read"});
  // What one read of 64 KB can add to the bound: one 3-byte echo per 7-byte frame.
  EXPECT_LE(most, tool::http::takeover_read_pause + 65536 * 3 / 7 + 1024);
}

// A session that sends more than its output limit to a client that does not read
// fails at once, without waiting on that client.
TEST(HttpWebSocket, OutputPastTheLimitClosesTheSession) {
  struct pusher : tool::http::websocket_session {
    int* accepted = nullptr;
    error_kind* kind = nullptr;
    bool* closed = nullptr;
    void on_open() override {
      set_output_limit(1 << 20);
      const std::string block(64 * 1024, 'x');
      for (int i = 0; i < 100 && send_text(slice<char>(block.data(), block.size())); ++i) ++*accepted;
    }
    void on_close() override {
      *kind = error;
      *closed = true;
    }
  };
  tool::http::server web{http_fixture::server_options()};
  int accepted = 0;
  tool::http::websocket_session::error_kind kind = tool::http::websocket_session::NO_ERROR;
  bool closed = false;
  tool::http::serve_websocket(web, "/echo", [&](const tool::http::request&) {
    auto s = std::make_unique<pusher>();
    s->accepted = &accepted;
    s->kind = &kind;
    s->closed = &closed;
    return s;
  });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  expect_lines(run_client("ws_hostile_client.py", web.port(), "quiet"), {"ok closed by the server"});
  ASSERT_TRUE(run_until([&] { return closed; }));
  EXPECT_EQ(kind, tool::http::websocket_session::LIMIT_ERROR);
  EXPECT_GE(accepted, 16);  // the limit's worth went out, or waits in the socket
  EXPECT_LT(accepted, 100);
}

// Upgraded connections have an idle limit: a silent client is pinged, then closed; one
// that answers stays; bytes trickled without ever completing a frame do not count.
TEST(HttpWebSocket, SilentClientsArePingedThenClosed) {
  tool::http::server_options o = http_fixture::server_options();
  o.keep_alive_timeout_ms = 300;
  tool::http::server web(o);
  tool::http::serve_websocket(web, "/echo", [](const tool::http::request&) { return std::make_unique<echo>(); });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  expect_lines(run_client("ws_hostile_client.py", web.port(), "idle"),
               {"ok silent: pinged", "ok silent: then closed", "ok answering: ping 2",
                "ok trickled frame: pinged True, then closed True"});
}

// A client's messages are held until whole: by default no longer than 16 MB.
TEST(HttpWebSocket, MessagesPastTheDefaultLimitFailWith1009) {
  tool::http::server web{http_fixture::server_options()};
  tool::http::serve_websocket(web, "/echo", [](const tool::http::request&) { return std::make_unique<echo>(); });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  expect_lines(run_client("ws_hostile_client.py", web.port(), "big"),
               {"ok one frame past the limit: (8, b'\\x03\\xf1')", "ok fragments past the limit: (8, b'\\x03\\xf1')",
                "ok a message at the limit"});
}

// Upgrades past their cap (half the connections here) are refused, so that HTTP keeps
// room; a closed one makes room again.
TEST(HttpWebSocket, UpgradesAreCappedBelowTheConnectionLimit) {
  tool::http::server_options o = http_fixture::server_options();
  o.max_connections = 8;
  tool::http::server web(o);
  tool::http::serve_websocket(web, "/echo", [](const tool::http::request&) { return std::make_unique<echo>(); });
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));
  expect_lines(run_client("ws_hostile_client.py", web.port(), "cap"),
               {"ok upgrade 5: HTTP/1.1 503 Service Unavailable", "ok plain requests still answered",
                "ok room again once one closed", "upgraded 4"});
}
