// The WebSocket client against a real server (Python's websockets package) and against
// a hostile one, and its wire format on bytes alone.
// ctest-label: threads
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_peer.h"
#include "tool/async/async.h"

using namespace async_test;
using tool::slice;
using tool::string;
using tool::async::websocket_connection;
using tool::async::websocket_frame_reader;

namespace {

struct client : websocket_connection {
  std::vector<std::string> texts, binaries, errors;
  bool connected = false, closed = false;
  void on_connect() override { connected = true; }
  void on_text(slice<char16_t> t) override { texts.push_back(string(t).c_str()); }
  void on_data(slice<unsigned char> d) override { binaries.push_back(text_of(d)); }
  void on_error(slice<char> m) override { errors.push_back(text_of(m)); }
  void on_close() override { closed = true; }
};

std::string letters(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

class WebSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new peer_process("ws_server.py", {});
    hostile = new peer_process("hostile_server.py", {});
  }
  static void TearDownTestSuite() {
    delete server;
    delete hostile;
  }
  void SetUp() override {
    if (!server->started() || !hostile->started()) GTEST_SKIP() << "python3-websockets is not installed";
  }
  void TearDown() override { dispatch::shutdown_current(); }

  static std::string url(const peer_process* p, const char* path) {
    return "ws://127.0.0.1:" + std::to_string(p->port()) + path;
  }
  // Opens a client and runs until it has connected or closed.
  static tool::handle<client> open(const std::string& url, uint64_t limit = 0) {
    tool::handle<client> c(new client);
    if (limit) c->set_message_limit(limit);
    EXPECT_TRUE(c->open(url.c_str()));
    EXPECT_TRUE(run_until([&] { return c->connected || c->closed; }));
    return c;
  }

  static peer_process* server;
  static peer_process* hostile;
};
peer_process* WebSocket::server;
peer_process* WebSocket::hostile;

TEST_F(WebSocket, TextAndBinaryEchoAtEveryLengthForm) {
  auto c = open(url(server, "/echo"));
  ASSERT_TRUE(c->connected);
  std::vector<std::string> texts, binaries;
  for (size_t n : {0, 125, 126, 65535, 65536, 1 << 20}) {
    texts.push_back(letters(n));
    binaries.push_back(pattern(n));
    EXPECT_TRUE(c->send_message(bytes_of(texts.back()), websocket_connection::TEXT));
    EXPECT_TRUE(c->send_message(bytes_of(binaries.back()), websocket_connection::BINARY));
  }
  ASSERT_TRUE(run_until([&] { return c->texts.size() + c->binaries.size() == 12 || c->closed; }));
  EXPECT_TRUE(c->texts == texts);
  EXPECT_TRUE(c->binaries == binaries);
  EXPECT_TRUE(c->errors.empty()) << c->errors[0];
  c->close();
  ASSERT_TRUE(run_until([&] { return c->closed; }));
  EXPECT_FALSE(c->send_message(bytes_of("late"), websocket_connection::TEXT));
}

TEST_F(WebSocket, ControlFramesFromTheServer) {
  // A ping between the fragments of a message leaves the message whole.
  auto c = open(url(server, "/fragments"));
  ASSERT_TRUE(run_until([&] { return c->texts.size() == 2 || c->closed; }));
  EXPECT_EQ(c->texts, (std::vector<std::string>{"fragmented", "done"}));

  // The server waits for the pong to its ping before it says so.
  auto p = open(url(server, "/ping"));
  ASSERT_TRUE(run_until([&] { return !p->texts.empty() || p->closed; }));
  EXPECT_EQ(p->texts, std::vector<std::string>{"pong seen"});

  auto s = open(url(server, "/close"));
  ASSERT_TRUE(run_until([&] { return s->closed; }));
  EXPECT_TRUE(s->errors.empty());

  auto u = open(url(server, "/bad-utf8"));
  ASSERT_TRUE(run_until([&] { return u->closed; }));
  EXPECT_EQ(u->errors, std::vector<std::string>{"invalid utf-8 sequence"});
  EXPECT_TRUE(u->texts.empty());
  for (auto* x : {c.ptr(), p.ptr()}) EXPECT_TRUE(x->errors.empty());
}

TEST_F(WebSocket, ServerRefusesUnmaskedFrames) {
  auto c = open(url(server, "/echo"));
  ASSERT_TRUE(c->connected);
  c->mask_frames = false;
  c->send_message(bytes_of("naked"), websocket_connection::TEXT);
  ASSERT_TRUE(run_until([&] { return c->closed; }));
  EXPECT_TRUE(c->texts.empty());
}

TEST_F(WebSocket, HostileServersEndInTheDocumentedCallback) {
  struct hostile_case {
    const char* path;
    uint64_t limit;
    std::string error;  // empty: the connection works and says "hello"
  } cases[] = {
      {"/wrong-accept", 0, "bad handshake answer from %s: wrong Sec-WebSocket-Accept"},
      {"/no-upgrade", 0, "bad handshake answer from %s: no \"Upgrade: websocket\" header"},
      {"/404", 0, "got bad status connecting to %s: HTTP/1.1 404 Not Found"},
      {"/endless-head", 0, "bad handshake answer from %s: answer too long"},
      {"/cut-head", 0, "data reading error"},
      {"/split", 0, ""},
      {"/bytewise", 0, ""},
      {"/huge-frame", 0, "message too long"},
      {"/mid-frame", 0, "end of file"},
      {"/flood", 50000, "message too long"},
  };
  for (const auto& hc : cases) {
    std::string u = url(hostile, hc.path);
    tool::handle<client> c(new client);
    if (hc.limit) c->set_message_limit(hc.limit);
    ASSERT_TRUE(c->open(u.c_str()));
    ASSERT_TRUE(run_until([&] { return c->closed || !c->texts.empty(); })) << hc.path;
    if (hc.error.empty()) {
      EXPECT_EQ(c->texts, std::vector<std::string>{"hello"}) << hc.path;
      EXPECT_TRUE(c->errors.empty()) << hc.path;
      continue;
    }
    ASSERT_TRUE(run_until([&] { return c->closed; })) << hc.path;
    std::string expected = hc.error.find("%s") == std::string::npos ? hc.error : std::string(string::format(hc.error.c_str(), u.c_str()).c_str());
    EXPECT_EQ(c->errors, std::vector<std::string>{expected}) << hc.path;
    EXPECT_EQ(c->connected, hc.path[1] == 'h' || hc.path[1] == 'm' || hc.path[1] == 'f') << hc.path;
  }
  // Within the limit, the flood is one message.
  auto f = open(url(hostile, "/flood"));
  ASSERT_TRUE(run_until([&] { return !f->texts.empty() || f->closed; }));
  EXPECT_EQ(f->texts, std::vector<std::string>{std::string(100001, 'a')});
}

TEST(WebSocketWire, HandshakeTexts) {
  // The example key of RFC 6455.
  EXPECT_STREQ(tool::async::websocket_accept_for(slice<char>("dGhlIHNhbXBsZSBub25jZQ==")).c_str(),
               "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  string k1 = tool::async::websocket_new_key(), k2 = tool::async::websocket_new_key();
  EXPECT_EQ(k1.length(), 24u);
  EXPECT_FALSE(k1 == k2);
  EXPECT_STREQ(tool::async::websocket_request(tool::url("ws://Example.com:8080/chat?room=1#x"), k1).c_str(),
               string::format("GET /chat?room=1 HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                              k1.c_str()).c_str());
  std::string request = tool::async::websocket_request(tool::url("ws://h"), k1).c_str();
  EXPECT_EQ(request.substr(0, 30), "GET / HTTP/1.1\r\nHost: h\r\nUpgra");
  tool::handle<client> c(new client);
  EXPECT_FALSE(c->open("http://127.0.0.1:1/"));
  dispatch::shutdown_current();
}

TEST(WebSocketWire, FramesAndMasks) {
  struct { size_t n; size_t header; } forms[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (auto f : forms) {
    std::string payload = pattern(f.n);
    for (bool mask : {false, true}) {
      tool::array<unsigned char> out;
      ASSERT_TRUE(tool::async::put_websocket_frame(bytes_of(payload), 2, mask, out));
      EXPECT_EQ(out.length(), f.n + f.header + (mask ? 4 : 0)) << f.n;
      EXPECT_EQ(out[0], 0x82);
      EXPECT_EQ(bool(out[1] & 0x80), mask);
      // The reader unmasks what was masked.
      websocket_frame_reader r;
      std::vector<std::string> got;
      ASSERT_EQ(r.feed(out.view(), [&](int op, slice<unsigned char> p) {
        EXPECT_EQ(op, 2);
        got.push_back(text_of(p));
        return true;
      }), 0);
      EXPECT_EQ(got, std::vector<std::string>{payload});
    }
  }
  // Two masked frames of one payload differ: their keys are fresh.
  tool::array<unsigned char> a, b;
  tool::async::put_websocket_frame(bytes_of("same"), 1, true, a);
  tool::async::put_websocket_frame(bytes_of("same"), 1, true, b);
  EXPECT_NE(text_of(a.view()), text_of(b.view()));
}

TEST(WebSocketWire, ControlFramesBetweenFragmentsStandAlone) {
  // "ab" (text, FIN clear), ping "p", pong, "cd" (continuation, FIN set), split at every byte.
  std::string wire = std::string("\x01\x02" "ab" "\x89\x01p" "\x8a\x00" "\x80\x02" "cd", 13);
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    websocket_frame_reader r;
    std::vector<std::pair<int, std::string>> got;
    auto keep = [&](int op, slice<unsigned char> p) { got.push_back({op, text_of(p)}); return true; };
    ASSERT_EQ(r.feed(bytes_of(wire.substr(0, cut)), keep), 0);
    ASSERT_EQ(r.feed(bytes_of(wire.substr(cut)), keep), 0);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{9, "p"}, {10, ""}, {1, "abcd"}})) << cut;
    EXPECT_FALSE(r.partial());
  }
  // Lengths are checked before the payload is waited for, the 64-bit form included.
  struct { std::string header; uint64_t limit; } too_long[] = {
      {std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10), 0x7FFFFFFF},
      {std::string("\x82\x7f\x00\x00\x00\x00\x80\x00\x00\x00", 10), 0x7FFFFFFF},
      {std::string("\x82\x7e\x01\x00", 4), 255},
      // two fragments of 128 bytes: each fits, the message does not
      {std::string("\x02\x7e\x00\x80", 4) + std::string(128, 'x') + std::string("\x80\x7e\x00\x80", 4), 255},
  };
  for (auto& t : too_long) {
    websocket_frame_reader r;
    r.limit = t.limit;
    EXPECT_EQ(r.feed(bytes_of(t.header), [](int, slice<unsigned char>) { return true; }), UV_EMSGSIZE);
  }
}

}  // namespace
