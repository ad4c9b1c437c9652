// Pipe connections and data connections over TCP and local pipes, with real sockets on
// one dispatcher and across two threads.
// ctest-label: threads
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_peer.h"
#include "tool/async/async.h"

using namespace async_test;
using tool::slice;
using tool::string;
using tool::async::data_connection;
using tool::async::data_message_reader;
using tool::async::pipe_connection;

namespace {

int name_counter = 0;
// Unique across runs too, so that a file left by a killed run is never in the way.
string fresh_pipe_name() {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return string::format("test-%d-%d-%lld", int(getpid()), ++name_counter, (long long)now);
}

// A data connection that records what reaches it; as a listener it accepts into
// new recorders, which echo every message when echo is set.
struct recorder : data_connection {
  std::vector<std::string> messages;
  std::vector<int> errors;
  std::vector<tool::handle<recorder>> accepted;
  bool connected = false, closed = false, echo = false;
  void on_connect() override { connected = true; }
  void on_data(slice<unsigned char> m) override {
    messages.push_back(text_of(m));
    if (echo) send_data(m);
  }
  void on_error(int code) override { errors.push_back(code); }
  void on_close() override { closed = true; }
  void handle_incoming(int status) override {
    ASSERT_EQ(status, 0);
    auto* in = new recorder;
    in->echo = echo;
    accepted.push_back(in);
    EXPECT_TRUE(accept(in));
  }
};

// A plain byte stream that keeps everything it reads and accepts into more of itself.
struct raw : pipe_connection {
  std::string received;
  std::vector<int> errors;
  std::vector<tool::handle<raw>> accepted;
  bool connected = false, closed = false;
  void handle_connect() override { connected = true; }
  void handle_read(slice<unsigned char> b) override { received += text_of(b); }
  void handle_error(int code) override { errors.push_back(code); }
  void handle_close() override { closed = true; }
  void handle_incoming(int) override {
    auto* in = new raw;
    accepted.push_back(in);
    accept(in);
  }
};

struct transport {
  const char* name;
  bool tcp;
};
const transport transports[] = {{"tcp", true}, {"pipe", false}};

// Starts c listening; returns what a client needs to connect: a port or a pipe name.
template <class C>
std::pair<int, string> start_listening(C* c, bool tcp) {
  if (tcp) {
    EXPECT_TRUE(c->listen(string("127.0.0.1"), 0, false));
    EXPECT_TRUE(run_until([&] { return c->state != pipe_connection::RESOLVING; }));
    EXPECT_EQ(c->state, pipe_connection::LISTENING);
    return {c->local_port(), string()};
  }
  string name = fresh_pipe_name();
  EXPECT_TRUE(c->listen(name));
  return {0, name};
}

template <class C>
void connect_to(C* c, bool tcp, const std::pair<int, string>& where) {
  if (tcp) EXPECT_TRUE(c->connect(string("127.0.0.1"), where.first, false));
  else c->connect(where.second);
}

class Connections : public ::testing::TestWithParam<transport> {
 protected:
  void TearDown() override { dispatch::shutdown_current(); }
};

TEST_P(Connections, MessagesOfEverySizeComeBackInOrder) {
  bool tcp = GetParam().tcp;
  tool::handle<recorder> server(new recorder);
  server->echo = true;
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<recorder> client(new recorder);
  connect_to(client.ptr(), tcp, where);
  ASSERT_TRUE(run_until([&] { return client->connected; }));
  EXPECT_EQ(client->state, pipe_connection::CONNECTED);
  EXPECT_EQ(client->transport, tcp ? 1 : 0);

  std::vector<std::string> sent;
  for (size_t n : {0, 1, 2, 125, 4096, 65539, 1 << 20, 0}) sent.push_back(pattern(n, unsigned(sent.size())));
  for (auto& m : sent) EXPECT_TRUE(client->send_data(bytes_of(m)));
  ASSERT_TRUE(run_until([&] { return client->messages.size() == sent.size(); }));
  EXPECT_TRUE(client->messages == sent);
  EXPECT_TRUE(client->errors.empty());
  EXPECT_FALSE(client->receiving);

  // The server side hangs up: the client closes without an error.
  server->accepted.at(0)->close();
  ASSERT_TRUE(run_until([&] { return client->closed; }));
  EXPECT_TRUE(client->errors.empty());
  EXPECT_EQ(client->state, pipe_connection::CLOSED);
}

TEST_P(Connections, BlocksSentDuringAWriteArriveInCallOrder) {
  bool tcp = GetParam().tcp;
  tool::handle<raw> server(new raw);
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<raw> client(new raw);
  connect_to(client.ptr(), tcp, where);
  ASSERT_TRUE(run_until([&] { return client->connected; }));
  std::string big = pattern(4 << 20), expected = big;
  client->send(bytes_of(big));  // a write this size is still in flight for the next calls
  for (int i = 0; i < 300; ++i) {
    std::string small = "<";
    small += std::to_string(i);
    small += '>';
    expected += small;
    EXPECT_EQ(client->send(bytes_of(small)), small.size());
  }
  ASSERT_TRUE(run_until([&] { return !server->accepted.empty() && server->accepted[0]->received.size() >= expected.size(); }));
  EXPECT_TRUE(server->accepted[0]->received == expected);
}

TEST_P(Connections, ListenerAndClientOnTwoThreads) {
  bool tcp = GetParam().tcp;
  std::atomic<int> port{-1};
  std::atomic<bool> done{false};
  string name = fresh_pipe_name();
  std::thread listener([&] {
    tool::handle<recorder> server(new recorder);
    server->echo = true;
    if (tcp) {
      server->listen(string("127.0.0.1"), 0, false);
      run_until([&] { return server->state != pipe_connection::RESOLVING; });
      port = server->local_port();
    } else {
      server->listen(name);
      port = 0;
    }
    run_until([&] { return done.load(); }, 60);
    server = nullptr;
    dispatch::shutdown_current();
  });
  while (port < 0) std::this_thread::yield();
  tool::handle<recorder> client(new recorder);
  connect_to(client.ptr(), tcp, {port.load(), name});
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) sent.push_back(pattern(size_t(i * 37 % 3000), unsigned(i)));
  for (auto& m : sent) client->send_data(bytes_of(m));  // before the connection is up
  bool all = run_until([&] { return client->messages.size() == sent.size() || client->closed; });
  done = true;
  listener.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(client->messages == sent);
}

TEST_P(Connections, PeerEndingInsideAMessageIsAnError) {
  bool tcp = GetParam().tcp;
  tool::handle<raw> server(new raw);
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<recorder> client(new recorder);
  connect_to(client.ptr(), tcp, where);
  ASSERT_TRUE(run_until([&] { return !server->accepted.empty(); }));
  raw* peer = server->accepted[0].ptr();
  // One whole message, then half of the next, sent one byte at a time.
  std::string wire = std::string("\0\0\0\2hi\0\0\0\x10half", 14);
  for (char c : wire) peer->send(bytes_of(std::string(1, c)));
  ASSERT_TRUE(run_until([&] { return client->messages.size() == 1 && client->receiving; }));
  peer->close();
  ASSERT_TRUE(run_until([&] { return client->closed; }));
  EXPECT_EQ(client->messages, std::vector<std::string>{"hi"});
  EXPECT_EQ(client->errors, std::vector<int>{UV_EOF});
}

TEST_P(Connections, FloodBeyondTheLimitIsRefusedAtItsPrefix) {
  bool tcp = GetParam().tcp;
  tool::handle<raw> server(new raw);
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<recorder> client(new recorder);
  client->set_message_limit(1 << 20);
  connect_to(client.ptr(), tcp, where);
  ASSERT_TRUE(run_until([&] { return !server->accepted.empty() && client->connected; }));
  raw* peer = server->accepted[0].ptr();
  std::string flood = std::string("\0\0\0\0", 4) + std::string("\xFF\xFF\xFF\xFF", 4) + pattern(1 << 22);
  peer->send(bytes_of(flood));
  ASSERT_TRUE(run_until([&] { return client->closed; }));
  EXPECT_EQ(client->messages, std::vector<std::string>{""});  // the empty one came first
  EXPECT_EQ(client->errors, std::vector<int>{UV_EMSGSIZE});
}

TEST_P(Connections, WritingToAPeerThatHungUpIsAnErrorNotASignal) {
  bool tcp = GetParam().tcp;
  tool::handle<raw> server(new raw);
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<raw> client(new raw);
  connect_to(client.ptr(), tcp, where);
  ASSERT_TRUE(run_until([&] { return client->connected && !server->accepted.empty(); }));
  server->accepted[0]->close();
  std::string block = pattern(1 << 16);
  // Keeps writing until the broken pipe shows; the default action of SIGPIPE would end
  // the test program here.
  ASSERT_TRUE(run_until([&] {
    if (!client->closed && client->state == pipe_connection::CONNECTED) client->send(bytes_of(block));
    return client->closed;
  }));
  // The end of the stream may be read before a write fails; either way it ends cleanly.
  ASSERT_LE(client->errors.size(), 1u);
  for (int e : client->errors) EXPECT_TRUE(e == UV_EPIPE || e == UV_ECONNRESET) << uv_strerror(e);
}

INSTANTIATE_TEST_SUITE_P(Both, Connections, ::testing::ValuesIn(transports),
                         [](const auto& info) { return std::string(info.param.name); });

class ConnectionEdges : public ::testing::Test {
 protected:
  void TearDown() override { dispatch::shutdown_current(); }
};

TEST_F(ConnectionEdges, ConnectingNowhereEndsInErrorAndClose) {
  // A port that was free a moment ago.
  tool::handle<raw> probe(new raw);
  probe->listen(string("127.0.0.1"), 0, false);
  ASSERT_TRUE(run_until([&] { return probe->state == pipe_connection::LISTENING; }));
  int port = probe->local_port();
  probe->close();
  ASSERT_TRUE(run_until([&] { return probe->closed; }));

  struct attempt {
    const char* what;
    std::function<void(raw*)> start;
  } attempts[] = {
      {"refused", [&](raw* c) { c->connect(string("127.0.0.1"), port, false); }},
      {"unknown host", [](raw* c) { c->connect(string("no-such-host.invalid"), 80, false); }},
      {"missing pipe", [](raw* c) { c->connect(fresh_pipe_name()); }},
      // libuv would cut the name short and reach another pipe
      {"long pipe name", [](raw* c) { c->connect(string(std::string(120, 'n').c_str())); }},
  };
  for (auto& a : attempts) {
    tool::handle<raw> c(new raw);
    a.start(c.ptr());
    ASSERT_TRUE(run_until([&] { return c->closed; })) << a.what;
    EXPECT_EQ(c->errors.size(), 1u) << a.what;
    EXPECT_LT(c->errors.empty() ? 0 : c->errors[0], 0) << a.what;
    EXPECT_FALSE(c->connected) << a.what;
    if (a.what[0] == 'r') {
      EXPECT_EQ(c->errors[0], UV_ECONNREFUSED);
    }
  }
}

TEST_F(ConnectionEdges, ShutdownWhileNamesAreLookedUp) {
  // The lookups run on libuv's thread pool and report to the loop: the dispatcher must
  // not go before them (the sanitizer build sees a use after free or a leak otherwise).
  int closed = 0;
  struct counted : raw {
    int* closed;
    explicit counted(int* c) : closed(c) {}
    void handle_close() override { ++*closed; }
  };
  for (int i = 0; i < 8; ++i) {
    auto* c = new counted(&closed);
    EXPECT_TRUE(c->connect(string("localhost"), 9, false));
  }
  dispatch::shutdown_current();
  EXPECT_EQ(closed, 8);
}

TEST_F(ConnectionEdges, WireFormOfDataMessages) {
  // The reader takes any split of a stream of messages, an empty one alone included.
  std::vector<std::string> messages = {"hi", "", pattern(300), "", "x"};
  std::string wire;
  for (auto& m : messages) {
    tool::array<unsigned char> out;
    tool::async::put_data_message(bytes_of(m), out);
    wire += text_of(out.view());
  }
  EXPECT_EQ(wire.substr(0, 6), std::string("\0\0\0\2hi", 6));
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    data_message_reader reader;
    std::vector<std::string> got;
    auto keep = [&](slice<unsigned char> m) { got.push_back(text_of(m)); return true; };
    ASSERT_EQ(reader.feed(bytes_of(wire.substr(0, cut)), keep), 0);
    if (cut == 10) {
      EXPECT_EQ(got.size(), 2u) << "the empty message is due at its fourth byte";
    }
    ASSERT_EQ(reader.feed(bytes_of(wire.substr(cut)), keep), 0);
    ASSERT_EQ(got, messages) << cut;
    EXPECT_FALSE(reader.partial());
  }
  data_message_reader bytewise;
  std::vector<std::string> got;
  for (char c : wire)
    bytewise.feed(bytes_of(std::string(1, c)), [&](slice<unsigned char> m) { got.push_back(text_of(m)); return true; });
  EXPECT_EQ(got, messages);

  // Lengths above the limit are refused before any payload is buffered.
  for (auto limit : {uint64_t(0x7FFFFFFF), uint64_t(10)}) {
    data_message_reader r;
    r.limit = limit;
    std::string prefix = limit == 10 ? std::string("\0\0\0\x0b", 4) : std::string("\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(r.feed(bytes_of(prefix), [](slice<unsigned char>) { return true; }), UV_EMSGSIZE);
  }
}

// Local pipes belong to their user: mode 0600, a stale pipe is taken over, a live one
// is not, and a client refuses a listener run by someone else.
TEST_F(ConnectionEdges, LocalPipesBelongToTheirUser) {
  string name = fresh_pipe_name();
  std::string path = tool::async::compose_pipe_name(name).c_str();
  EXPECT_EQ(path, "/tmp/korvan-pipe-" + std::string(name.c_str()));

  // A socket file nobody listens on, as a crashed listener leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  tool::handle<raw> first(new raw);
  ASSERT_TRUE(first->listen(name));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tool::handle<raw> second(new raw);
  EXPECT_FALSE(second->listen(name));
  EXPECT_EQ(second->errors, std::vector<int>{UV_EADDRINUSE});
  tool::handle<raw> client(new raw);
  client->connect(name);
  ASSERT_TRUE(run_until([&] { return client->connected && !first->accepted.empty(); }));
  first->close();
  ASSERT_TRUE(run_until([&] { return first->closed; }));

  if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs the superuser to start it";
  // The listener runs as nobody; the client (this process) must not talk to it.
  string theirs = fresh_pipe_name();
  peer_process listener("pipe_listener.py", {tool::async::compose_pipe_name(theirs).c_str()},
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (!listener.started()) GTEST_SKIP() << "cannot run as another user here";
  tool::handle<raw> victim(new raw);
  victim->connect(theirs);
  ASSERT_TRUE(run_until([&] { return victim->closed; }));
  EXPECT_FALSE(victim->connected);
  EXPECT_EQ(victim->errors, std::vector<int>{UV_EACCES});
}

}  // namespace
