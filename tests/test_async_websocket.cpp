// The WebSocket client against a real server (Python's websockets package) and against
// a hostile one, and its wire format on bytes alone.
// ctest-label: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  std::vector<error_kind> kinds;  // error as each on_error saw it
  bool connected = false, closed = false;
  void on_connect() override { connected = true; }
  void on_text(slice<char16_t> t) override { texts.push_back(string(t).c_str()); }
  void on_data(slice<unsigned char> d) override { binaries.push_back(text_of(d)); }
  void on_error(slice<char> m) override {
    errors.push_back(text_of(m));
    kinds.push_back(error);
  }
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

// What the hostile server read from the client after its own bytes (see
// hostile_server.py): "close <code>", "close" for an empty close frame, "eof".
std::string what_the_server_got(const peer_process* hostile, const std::string& query) {
  tool::handle<client> r(new client);
  std::string u = "ws://127.0.0.1:" + std::to_string(hostile->port()) + "/report?" + query;
  EXPECT_TRUE(r->open(u.c_str()));
  EXPECT_TRUE(run_until([&] { return !r->texts.empty() || r->closed; }));
  return r->texts.empty() ? "no report" : r->texts[0];
}

int query_counter = 0;

TEST_F(WebSocket, HostileServersEndInTheDocumentedCallback) {
  using K = websocket_connection::error_kind;
  struct hostile_case {
    const char* path;
    std::string error;  // empty: the connection works and says text
    K kind;
    std::string said;   // what the client sent the server next
    std::string text = "hello";
    uint64_t limit = 0;
  } cases[] = {
      // the handshake: refused, and the client hangs up without a frame
      {"/wrong-accept", "bad handshake answer from %s: wrong Sec-WebSocket-Accept", K::HANDSHAKE_ERROR, "eof"},
      {"/no-upgrade", "bad handshake answer from %s: no \"Upgrade: websocket\" header", K::HANDSHAKE_ERROR, "eof"},
      {"/no-connection", "bad handshake answer from %s: no \"Connection: Upgrade\" header", K::HANDSHAKE_ERROR, "eof"},
      {"/404", "got bad status connecting to %s: HTTP/1.1 404 Not Found", K::HANDSHAKE_ERROR, "eof"},
      {"/endless-head", "bad handshake answer from %s: answer too long", K::HANDSHAKE_ERROR, "eof"},
      {"/cut-head", "data reading error", K::HANDSHAKE_ERROR, "eof"},
      {"/split", "", K::NO_ERROR, ""},
      {"/bytewise", "", K::NO_ERROR, ""},
      {"/connection-list", "", K::NO_ERROR, ""},
      {"/split-utf8", "", K::NO_ERROR, "", "caf\xc3\xa9"},
      // limits: failed with 1009
      {"/huge-frame", "message too long", K::LIMIT_ERROR, "close 1009"},
      {"/flood", "message too long", K::LIMIT_ERROR, "close 1009", "", 50000},
      {"/mid-frame", "end of file", K::TRANSPORT_ERROR, "eof"},
      // frames the RFC forbids a server to send: failed with 1002
      {"/masked", "masked frame from the server", K::PROTOCOL_ERROR, "close 1002"},
      {"/rsv1", "reserved bits set with no extension agreed", K::PROTOCOL_ERROR, "close 1002"},
      {"/rsv3", "reserved bits set with no extension agreed", K::PROTOCOL_ERROR, "close 1002"},
      {"/opcode3", "unexpected websocket message, opcode 3 (0x3)", K::PROTOCOL_ERROR, "close 1002"},
      {"/long-ping", "control frame longer than 125 bytes", K::PROTOCOL_ERROR, "close 1002"},
      {"/fragmented-ping", "fragmented control frame", K::PROTOCOL_ERROR, "close 1002"},
      {"/new-in-fragmented", "new message inside a fragmented one", K::PROTOCOL_ERROR, "close 1002"},
      {"/lone-continuation", "continuation frame with no message to continue", K::PROTOCOL_ERROR, "close 1002"},
      {"/bad-close-code", "close code 1005 is not allowed", K::PROTOCOL_ERROR, "close 1002"},
      {"/one-byte-close", "close frame with a one-byte payload", K::PROTOCOL_ERROR, "close 1002"},
      // text that is not UTF-8 (RFC 3629): failed with 1007
      {"/overlong", "invalid utf-8 sequence", K::UTF8_ERROR, "close 1007"},
      {"/surrogate", "invalid utf-8 sequence", K::UTF8_ERROR, "close 1007"},
      {"/past-max", "invalid utf-8 sequence", K::UTF8_ERROR, "close 1007"},
      {"/bad-close-reason", "invalid utf-8 sequence", K::UTF8_ERROR, "close 1007"},
  };
  for (const auto& hc : cases) {
    std::string query = "c" + std::to_string(++query_counter);
    std::string u = url(hostile, hc.path) + "?" + query;
    tool::handle<client> c(new client);
    if (hc.limit) c->set_message_limit(hc.limit);
    ASSERT_TRUE(c->open(u.c_str()));
    ASSERT_TRUE(run_until([&] { return c->closed || !c->texts.empty(); })) << hc.path;
    if (hc.error.empty()) {
      EXPECT_EQ(c->texts, std::vector<std::string>{hc.text}) << hc.path;
      EXPECT_TRUE(c->errors.empty()) << hc.path;
      continue;
    }
    ASSERT_TRUE(run_until([&] { return c->closed; })) << hc.path;
    std::string expected = hc.error.find("%s") == std::string::npos ? hc.error : std::string(string::format(hc.error.c_str(), u.c_str()).c_str());
    EXPECT_EQ(c->errors, std::vector<std::string>{expected}) << hc.path;
    EXPECT_EQ(c->kinds, std::vector<K>{hc.kind}) << hc.path;
    EXPECT_EQ(c->connected, hc.kind != K::HANDSHAKE_ERROR) << hc.path;
    EXPECT_EQ(what_the_server_got(hostile, query), hc.said) << hc.path;
  }
  // Within the limit, the flood is one message.
  auto f = open(url(hostile, "/flood"));
  ASSERT_TRUE(run_until([&] { return !f->texts.empty() || f->closed; }));
  EXPECT_EQ(f->texts, std::vector<std::string>{std::string(100001, 'a')});
}

TEST_F(WebSocket, ServerCloseIsEchoedAndReported) {
  struct {
    const char* path;
    int code;
    std::string reason, said;
  } cases[] = {{"/close", 4001, "why", "close 4001"}, {"/empty-close", 1005, "", "close"}};
  for (auto& cc : cases) {
    std::string query = "c" + std::to_string(++query_counter);
    tool::handle<client> c(new client);
    ASSERT_TRUE(c->open((url(hostile, cc.path) + "?" + query).c_str()));
    ASSERT_TRUE(run_until([&] { return c->closed; })) << cc.path;
    EXPECT_TRUE(c->errors.empty()) << cc.path;
    EXPECT_EQ(c->close_code, cc.code) << cc.path;
    EXPECT_STREQ(c->close_reason.c_str(), cc.reason.c_str()) << cc.path;
    EXPECT_EQ(what_the_server_got(hostile, query), cc.said) << cc.path;
  }
  // The real server's close, answered so that it sees a clean close.
  auto s = open(url(server, "/close"));
  ASSERT_TRUE(run_until([&] { return s->closed; }));
  EXPECT_TRUE(s->errors.empty());
  EXPECT_EQ(s->close_code, 1000);
}

TEST_F(WebSocket, ClientClosesWithCodeAndReason) {
  auto c = open(url(server, "/echo"));
  ASSERT_TRUE(c->connected);
  EXPECT_FALSE(c->send_close(1005));  // never on the wire
  EXPECT_FALSE(c->send_close(999));
  EXPECT_TRUE(c->send_close(4000, slice<char>("bye")));
  EXPECT_FALSE(c->send_message(bytes_of("after"), websocket_connection::TEXT));
  EXPECT_FALSE(c->send_close(4000));
  ASSERT_TRUE(run_until([&] { return c->closed; }));
  EXPECT_TRUE(c->errors.empty());
  EXPECT_EQ(c->close_code, 4000);  // the server's echo
  EXPECT_STREQ(c->close_reason.c_str(), "bye");
}

TEST_F(WebSocket, FramesWaitForTheHandshake) {
  // One frame sent while the host name is looked up, one right after the request left:
  // the server sees nothing before its answer, then both in order.
  struct eager : client {
    void handle_connect() override {
      client::handle_connect();
      EXPECT_TRUE(send_message(bytes_of("second"), TEXT));
    }
  };
  tool::handle<eager> c(new eager);
  ASSERT_TRUE(c->open(url(hostile, "/early").c_str()));
  EXPECT_TRUE(c->send_message(bytes_of("first"), websocket_connection::TEXT));
  ASSERT_TRUE(run_until([&] { return !c->texts.empty() || c->closed; }));
  EXPECT_EQ(c->texts, std::vector<std::string>{"first second"});
}

TEST_F(WebSocket, TextFromUtf8AndUtf16) {
  auto c = open(url(server, "/echo"));
  ASSERT_TRUE(c->connected);
  std::u16string wide = u"na\u00efve \u65e5\u672c \U0001F600";
  EXPECT_TRUE(c->send_text(slice<char16_t>(wide.data(), wide.size())));
  EXPECT_TRUE(c->send_text(slice<char>("caf\xc3\xa9")));
  EXPECT_FALSE(c->send_text(slice<char>("\xc0\xaf")));  // not UTF-8
  char16_t lone[] = {u'a', 0xD800};
  EXPECT_FALSE(c->send_text(slice<char16_t>(lone, 2)));
  ASSERT_TRUE(run_until([&] { return c->texts.size() == 2 || c->closed; }));
  EXPECT_EQ(c->texts, (std::vector<std::string>{"na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9"}));
  EXPECT_TRUE(c->errors.empty());
}

// A server that floods pings and never reads: the client stops reading while its pongs
// wait unsent, so what it holds stays near the bound; a send past the output limit
// then fails the connection.
TEST_F(WebSocket, ServerThatDoesNotReadIsNotHeardWithoutEnd) {
  peer_process flood("ping_flood_server.py", {});
  ASSERT_TRUE(flood.started());
  auto c = open(url(&flood, "/"));
  ASSERT_TRUE(c->connected);
  // One read's pongs may join what waits before reading stops.
  const uint64_t bound = websocket_connection::read_pause_output + 2 * 65536;
  uint64_t most = 0;
  auto held = [&] {
    most = std::max(most, c->waiting());
    return c->reading_paused() || most > 16 * bound || c->closed;
  };
  ASSERT_TRUE(run_until(held));
  EXPECT_TRUE(c->reading_paused());
  for (int i = 0; i < 20 && held() && most <= 16 * bound; ++i) dispatch::current(true)->run_for(10);  // it stays so
  EXPECT_TRUE(c->reading_paused());
  EXPECT_LE(most, bound);
  EXPECT_TRUE(c->errors.empty());

  c->set_output_limit(websocket_connection::read_pause_output);
  EXPECT_FALSE(c->send_text(slice<char>("late")));
  ASSERT_TRUE(run_until([&] { return c->closed; }));
  EXPECT_EQ(c->kinds, std::vector<websocket_connection::error_kind>{websocket_connection::LIMIT_ERROR});
}

// A server that takes the connection and never answers the handshake: the client gives
// up after its handshake time instead of waiting for good.
TEST_F(WebSocket, HandshakeWithoutAnswerTimesOut) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // the system accepts; nobody ever answers
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string u = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/silent";
  tool::handle<client> c(new client);
  c->set_handshake_timeout(200);
  ASSERT_TRUE(c->open(u.c_str()));
  ASSERT_TRUE(run_until([&] { return c->closed; }));
  close(listener);
  EXPECT_FALSE(c->connected);
  EXPECT_EQ(c->errors, std::vector<std::string>{"no handshake answer from " + u + " within 200 ms"});
  EXPECT_EQ(c->kinds, std::vector<websocket_connection::error_kind>{websocket_connection::HANDSHAKE_ERROR});
}

TEST_F(WebSocket, PortsOutsideTheRangeAreRefused) {
  // The system would take the port modulo 65536 and reach the server on p; the URL
  // would read 0 and -1 as no port, that is 80.
  int p = hostile->port();
  for (std::string port : {std::to_string(p + 65536), std::string("0"), std::string("-1"), std::string("99999999999"),
                           std::string("8o")}) {
    tool::handle<client> c(new client);
    EXPECT_FALSE(c->open(("ws://127.0.0.1:" + port + "/split").c_str())) << port;
    ASSERT_TRUE(run_until([&] { return c->closed; })) << port;
    EXPECT_FALSE(c->connected) << port;
    EXPECT_EQ(c->errors, std::vector<std::string>{uv_strerror(UV_EINVAL)}) << port;
    EXPECT_EQ(c->kinds, std::vector<websocket_connection::error_kind>{websocket_connection::TRANSPORT_ERROR});
  }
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
  // An IPv6 literal keeps its brackets, or its colons would read as a port.
  request = tool::async::websocket_request(tool::url("ws://[::1]:43147/x"), k1).c_str();
  EXPECT_EQ(request.substr(0, 36), "GET /x HTTP/1.1\r\nHost: [::1]:43147\r\n");
  dispatch::shutdown_current();
}

// A URL open() refuses leaves a connection nothing will ever be sent on: every send
// says so, as it does before open().
TEST(WebSocketWire, SendsFailWhenOpenRefusedTheUrl) {
  for (const char* url : {"", "http://127.0.0.1:1/", "wss://127.0.0.1:1/", "ws:///x"}) {
    tool::handle<client> c(new client);
    EXPECT_FALSE(c->send_text(slice<char>("early"))) << url;
    if (*url) {
      EXPECT_FALSE(c->open(url)) << url;
    }
    EXPECT_FALSE(c->send_text(slice<char>("text"))) << url;
    EXPECT_FALSE(c->send_message(bytes_of("data"), websocket_connection::BINARY)) << url;
    EXPECT_FALSE(c->send_close(1000)) << url;
    EXPECT_EQ(c->waiting(), 0u) << url;
  }
  dispatch::shutdown_current();
}

TEST(WebSocketWire, FramesAndMasks) {
  using tool::async::websocket_role;
  struct { size_t n; size_t header; } forms[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (auto f : forms) {
    std::string payload = pattern(f.n);
    // What each role sends, the other role's reader takes and unmasks.
    for (websocket_role from : {websocket_role::client, websocket_role::server}) {
      bool mask = from == websocket_role::client;
      tool::array<unsigned char> out;
      ASSERT_TRUE(tool::async::put_websocket_frame(bytes_of(payload), 2, from, out));
      EXPECT_EQ(out.length(), f.n + f.header + (mask ? 4 : 0)) << f.n;
      EXPECT_EQ(out[0], 0x82);
      EXPECT_EQ(bool(out[1] & 0x80), mask);
      websocket_frame_reader r(mask ? websocket_role::server : websocket_role::client);
      std::vector<std::string> got;
      ASSERT_EQ(r.feed(out.view(), [&](int op, slice<unsigned char> p) {
        EXPECT_EQ(op, 2);
        got.push_back(text_of(p));
        return true;
      }), 0) << r.failure();
      EXPECT_EQ(got, std::vector<std::string>{payload});
      // The reader of the sender's own role refuses it.
      websocket_frame_reader same(from);
      EXPECT_EQ(same.feed(out.view(), [](int, slice<unsigned char>) { return true; }), 1002);
    }
  }
  // Two masked frames of one payload differ: their keys are fresh.
  tool::array<unsigned char> a, b;
  tool::async::put_websocket_frame(bytes_of("same"), 1, true, a);
  tool::async::put_websocket_frame(bytes_of("same"), 1, true, b);
  EXPECT_NE(text_of(a.view()), text_of(b.view()));

  // A close frame: the code, then the reason cut to 123 bytes at a character boundary.
  std::string reason;
  for (int i = 0; i < 70; ++i) reason += "\xc3\xa9";  // 140 bytes
  tool::array<unsigned char> close;
  ASSERT_TRUE(tool::async::put_websocket_close(4000, slice<char>(reason.data(), reason.size()), websocket_role::server, close));
  EXPECT_EQ(text_of(close.view()).substr(0, 4), std::string("\x88\x7c\x0f\xa0", 4));  // 2 + 122 bytes
  websocket_frame_reader r;
  ASSERT_EQ(r.feed(close.view(), [](int op, slice<unsigned char> p) {
    EXPECT_EQ(op, 8);
    EXPECT_EQ(tool::async::websocket_close_code_of(p), 4000);
    EXPECT_EQ(tool::async::websocket_close_reason_of(p).length, 122u);
    return true;
  }), 0);
  tool::array<unsigned char> empty;
  ASSERT_TRUE(tool::async::put_websocket_close(1005, slice<char>(), websocket_role::server, empty));
  EXPECT_EQ(text_of(empty.view()), std::string("\x88\x00", 2));
}

// The checks both roles share, on the frames as each would receive them (masked for a
// server): each fails with its close code, or passes.
TEST(WebSocketWire, ReadersRefuseWhatTheRfcForbids) {
  using tool::async::websocket_role;
  struct frame_spec {
    int first_byte;  // FIN, RSV and opcode
    std::string payload;
  };
  struct {
    const char* what;
    std::vector<frame_spec> frames;
    int code;  // 0: accepted
  } cases[] = {
      {"text", {{0x81, "ok"}}, 0},
      {"fragments with a ping between", {{0x01, "a"}, {0x89, "p"}, {0x80, "b"}}, 0},
      {"a character split by fragments", {{0x01, "caf\xc3"}, {0x80, "\xa9"}}, 0},
      {"close with code and reason", {{0x88, std::string("\x03\xe8" "fine", 6)}}, 0},
      {"close without payload", {{0x88, ""}}, 0},
      {"RSV1", {{0xC1, "x"}}, 1002},
      {"RSV2", {{0xA1, "x"}}, 1002},
      {"RSV3", {{0x92, "x"}}, 1002},
      {"opcode 3", {{0x83, ""}}, 1002},
      {"opcode 11", {{0x8B, ""}}, 1002},
      {"ping of 126 bytes", {{0x89, std::string(126, 'p')}}, 1002},
      {"pong of 125 bytes", {{0x8A, std::string(125, 'p')}}, 0},
      {"fragmented ping", {{0x09, "p"}}, 1002},
      {"fragmented close", {{0x08, ""}}, 1002},
      {"new text inside a fragmented one", {{0x01, "a"}, {0x81, "b"}}, 1002},
      {"new binary inside a fragmented text", {{0x01, "a"}, {0x02, "b"}}, 1002},
      {"continuation with nothing to continue", {{0x80, "a"}}, 1002},
      {"close of one byte", {{0x88, "\x03"}}, 1002},
      {"close code 999", {{0x88, "\x03\xe7"}}, 1002},
      {"close code 1006", {{0x88, "\x03\xee"}}, 1002},
      {"close code 5000", {{0x88, "\x13\x88"}}, 1002},
      {"close code 3000", {{0x88, "\x0b\xb8"}}, 0},
      {"overlong text", {{0x81, "\xc0\xaf"}}, 1007},
      {"encoded surrogate", {{0x81, "\xed\xb0\x80"}}, 1007},
      {"past U+10FFFF", {{0x81, "\xf4\x90\x80\x80"}}, 1007},
      {"text cut short", {{0x81, "\xe2\x82"}}, 1007},
      {"fragmented text not UTF-8", {{0x01, "a"}, {0x80, "\xff"}}, 1007},
      {"close reason not UTF-8", {{0x88, "\x03\xe8\xff"}}, 1007},
      {"binary is not checked", {{0x82, "\xff"}}, 0},
  };
  for (auto& c : cases)
    for (websocket_role role : {websocket_role::client, websocket_role::server}) {
      tool::array<unsigned char> wire;
      for (auto& f : c.frames) {
        tool::array<unsigned char> one;
        tool::async::put_websocket_frame(bytes_of(f.payload), 0, role == websocket_role::server, one);
        one.elements()[0] = (unsigned char)f.first_byte;
        wire.append(one.view());
      }
      // Whole, and a byte at a time.
      for (bool bytewise : {false, true}) {
        websocket_frame_reader r(role);
        int rc = 0;
        auto keep = [](int, slice<unsigned char>) { return true; };
        if (!bytewise) rc = r.feed(wire.view(), keep);
        for (uint64_t i = 0; bytewise && i < wire.length() && rc == 0; ++i) rc = r.feed(wire.view().sub(i, 1), keep);
        EXPECT_EQ(rc, c.code) << c.what << (role == websocket_role::server ? " (server)" : " (client)") << " "
                              << r.failure();
      }
    }
  // A length with its top bit set, before anything else is read.
  websocket_frame_reader r;
  EXPECT_EQ(r.feed(bytes_of(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)),
                   [](int, slice<unsigned char>) { return true; }), 1002);
}

TEST(WebSocketWire, KeysDifferAcrossFork) {
  // A key drawn before the fork fills the pool both sides would then share.
  string before = tool::async::websocket_new_key();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    string k = tool::async::websocket_new_key();
    ssize_t n = write(fds[1], k.c_str(), k.length());
    _exit(n == ssize_t(k.length()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(fds[1]);
  string mine = tool::async::websocket_new_key();
  char theirs[64] = {};
  ASSERT_EQ(read(fds[0], theirs, sizeof theirs - 1), 24);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_STRNE(mine.c_str(), theirs);
  EXPECT_STRNE(before.c_str(), theirs);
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
      {std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10), 0x7FFFFFFF},
      {std::string("\x82\x7f\x00\x00\x00\x00\x80\x00\x00\x00", 10), 0x7FFFFFFF},
      {std::string("\x82\x7e\x01\x00", 4), 255},
      // two fragments of 128 bytes: each fits, the message does not
      {std::string("\x02\x7e\x00\x80", 4) + std::string(128, 'x') + std::string("\x80\x7e\x00\x80", 4), 255},
  };
  for (auto& t : too_long) {
    websocket_frame_reader r;
    r.limit = t.limit;
    EXPECT_EQ(r.feed(bytes_of(t.header), [](int, slice<unsigned char>) { return true; }), 1009);
    EXPECT_STREQ(r.failure(), "message too long");
  }
}

}  // namespace
