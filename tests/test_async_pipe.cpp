// Pipe connections and data connections over TCP and local pipes, with real sockets on
// one dispatcher and across two threads.
// ctest-label: threads
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

TEST_P(Connections, EveryBlockAndMessageGetsItsOwnCallbackInOrder) {
  bool tcp = GetParam().tcp;
  // Blocks sent while a write is in flight leave together in one write; each still
  // gets its handle_write, and each message its on_sent, once its bytes are handed over.
  struct counting : recorder {
    int writes = 0, sent = 0;
    uint64_t handed = 0;  // bytes whose callback came
    std::vector<uint64_t> sizes;  // of the blocks, in send order
    void handle_write() override {
      handed += sizes.at(size_t(writes++));
      data_connection::handle_write();
    }
    void on_sent() override { ++sent; }
  };
  tool::handle<raw> server(new raw);
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<counting> client(new counting);
  connect_to(client.ptr(), tcp, where);
  ASSERT_TRUE(run_until([&] { return client->connected && !server->accepted.empty(); }));
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string block = i == 0 ? pattern(4 << 20) : "<";
    if (i) {
      block += std::to_string(i);
      block += '>';
    }
    expected += block;
    client->sizes.push_back(block.size());
    client->send(bytes_of(block));
  }
  for (int i = 0; i < 15; ++i) {
    std::string m = pattern(size_t(1000 * i), unsigned(i));
    client->sizes.push_back(m.size() + 4);
    ASSERT_TRUE(client->send_data(bytes_of(m)));
    expected += std::string("\0\0", 2);
    expected += char((m.size() >> 8) & 0xFF);
    expected += char(m.size() & 0xFF);
    expected += m;
  }
  ASSERT_TRUE(run_until([&] { return client->writes == 65; }));
  raw* peer = server->accepted[0].ptr();
  ASSERT_TRUE(run_until([&] { return peer->received.size() >= expected.size(); }));
  EXPECT_TRUE(peer->received == expected);
  EXPECT_EQ(client->writes, 65);
  EXPECT_EQ(client->sent, 65);  // on_sent for the raw blocks too: data_connection's handle_write
  EXPECT_EQ(client->handed, uint64_t(expected.size()));
}

TEST_P(Connections, WhatIsSentBeforeConnectLeavesOnceUp) {
  bool tcp = GetParam().tcp;
  tool::handle<recorder> server(new recorder);
  server->echo = true;
  auto where = start_listening(server.ptr(), tcp);
  tool::handle<recorder> client(new recorder);
  EXPECT_TRUE(client->send_data(bytes_of("before connect")));
  connect_to(client.ptr(), tcp, where);
  EXPECT_TRUE(client->send_data(bytes_of("while connecting")));
  ASSERT_TRUE(run_until([&] { return client->messages.size() == 2 || client->closed; }));
  EXPECT_EQ(client->messages, (std::vector<std::string>{"before connect", "while connecting"}));
  client->close();
  EXPECT_FALSE(client->send_data(bytes_of("closing")));
  ASSERT_TRUE(run_until([&] { return client->closed; }));
  EXPECT_FALSE(client->send_data(bytes_of("closed")));
  EXPECT_EQ(client->send(bytes_of("closed")), 0u);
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
  // A pipe nobody listens on any more.
  string stale = fresh_pipe_name();
  ASSERT_EQ(tool::async::prepare_pipe_folder(tool::async::pipe_folder().c_str()), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, tool::async::compose_pipe_name(stale).c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  struct attempt {
    const char* what;
    std::function<bool(raw*)> start;
    int code;  // 0: any error
  } attempts[] = {
      {"refused", [&](raw* c) { return c->connect(string("127.0.0.1"), port, false); }, UV_ECONNREFUSED},
      {"unknown host", [](raw* c) { return c->connect(string("no-such-host.invalid"), 80, false); }, 0},
      {"missing pipe", [](raw* c) { return c->connect(fresh_pipe_name()); }, UV_ENOENT},
      {"refused pipe", [&](raw* c) { return c->connect(stale); }, UV_ECONNREFUSED},
      // libuv would cut the name short and reach another pipe
      {"long pipe name", [](raw* c) { return c->connect(string(std::string(120, 'n').c_str())); }, UV_ENAMETOOLONG},
      // a name is one entry of the pipe folder
      {"pipe name leaving the folder", [](raw* c) { return c->connect(string("../escape")); }, UV_EINVAL},
      {"pipe name with a slash", [](raw* c) { return c->connect(string("a/b")); }, UV_EINVAL},
      // the system would take these modulo 65536
      {"port 65536 up", [&](raw* c) { return c->connect(string("127.0.0.1"), port + 65536, false); }, UV_EINVAL},
      {"port 0", [](raw* c) { return c->connect(string("127.0.0.1"), 0, false); }, UV_EINVAL},
      {"port -1", [](raw* c) { return c->connect(string("127.0.0.1"), -1, false); }, UV_EINVAL},
      {"listen on 65536", [](raw* c) { return c->listen(string("127.0.0.1"), 65536, false); }, UV_EINVAL},
  };
  for (auto& a : attempts)
    for (bool send_first : {false, true}) {
      tool::handle<raw> c(new raw);
      // A block queued before the connect fails must not hide why it failed.
      if (send_first) {
        EXPECT_EQ(c->send(bytes_of("queued")), 6u);
      }
      bool started = a.start(c.ptr());
      EXPECT_EQ(started, a.code != UV_EINVAL && a.code != UV_ENAMETOOLONG) << a.what;
      ASSERT_TRUE(run_until([&] { return c->closed; })) << a.what;
      EXPECT_EQ(c->errors.size(), 1u) << a.what;
      EXPECT_LT(c->errors.empty() ? 0 : c->errors[0], 0) << a.what;
      if (a.code && !c->errors.empty()) {
        EXPECT_EQ(c->errors[0], a.code) << a.what << ": " << uv_strerror(c->errors[0]);
      }
      EXPECT_FALSE(c->connected) << a.what;
    }
  unlink(addr.sun_path);
}

TEST_F(ConnectionEdges, ABurstOfConnectsIsAllAccepted) {
  // 500 connects before the listener accepts any: the backlog must hold them all (the
  // system caps it at net.core.somaxconn).
  constexpr int burst = 500;
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * burst + 64) {
    files.rlim_cur = files.rlim_max < 2 * burst + 64 ? files.rlim_max : 2 * burst + 64;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * burst + 64) GTEST_SKIP() << "too few file descriptors";
  }
  FILE* f = fopen("/proc/sys/net/core/somaxconn", "r");
  int system_max = 0;
  if (f) {
    if (fscanf(f, "%d", &system_max) != 1) system_max = 0;
    fclose(f);
  }
  if (system_max < burst) GTEST_SKIP() << "net.core.somaxconn is " << system_max;

  tool::handle<raw> server(new raw);
  auto where = start_listening(server.ptr(), true);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(where.first));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < burst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Each side's handshake is done in the kernel: all are waiting to be accepted now,
  // unless the backlog turned them away.
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0) << strerror(err);
  }
  EXPECT_TRUE(run_until([&] { return server->accepted.size() == size_t(burst); }));
  for (int fd : fds) ::close(fd);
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

  // Memory grows with the bytes that came, not with the length announced: a peer that
  // announces 2^31 - 1 bytes and sends 8 gets room for a read, not for the message.
  data_message_reader big;
  std::string start = std::string("\x7F\xFF\xFF\xFF", 4) + "8 bytes.";
  ASSERT_EQ(big.feed(bytes_of(start), [](slice<unsigned char>) { return true; }), 0);
  uint64_t read_size = 65536, held = start.size();
  for (int i = 0; i < 6; ++i) {
    slice<unsigned char> room = big.room(read_size);
    ASSERT_GE(room.length, read_size);
    EXPECT_LE(room.length, held > read_size ? held : read_size) << "after " << held << " bytes";
    memset(const_cast<unsigned char*>(room.start), 'x', size_t(room.length));
    ASSERT_EQ(big.commit(room, [](slice<unsigned char>) { return true; }), 0);
    held += room.length;
  }

  // Lengths above the limit are refused before any payload is buffered.
  for (auto limit : {uint64_t(0x7FFFFFFF), uint64_t(10)}) {
    data_message_reader r;
    r.limit = limit;
    std::string prefix = limit == 10 ? std::string("\0\0\0\x0b", 4) : std::string("\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(r.feed(bytes_of(prefix), [](slice<unsigned char>) { return true; }), UV_EMSGSIZE);
  }
}

// Local pipes belong to their user: they live in a folder of the user's own, mode 0700,
// that nobody else can enter or make names in; a stale pipe is taken over, a live one
// is not, and a client refuses a listener run by someone else.
TEST_F(ConnectionEdges, LocalPipesBelongToTheirUser) {
  string name = fresh_pipe_name();
  std::string folder = tool::async::pipe_folder().c_str();
  std::string path = tool::async::compose_pipe_name(name).c_str();
  EXPECT_EQ(folder, "/tmp/korvan-pipes-" + std::to_string(geteuid()));
  EXPECT_EQ(path, folder + "/" + name.c_str());

  // A socket file nobody listens on, as a crashed listener leaves it.
  ASSERT_EQ(tool::async::prepare_pipe_folder(folder.c_str()), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  tool::handle<raw> first(new raw);
  ASSERT_TRUE(first->listen(name));
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tool::handle<raw> second(new raw);
  EXPECT_FALSE(second->listen(name));
  EXPECT_EQ(second->errors, std::vector<int>{UV_EADDRINUSE});
  tool::handle<raw> client(new raw);
  EXPECT_TRUE(client->connect(name));
  ASSERT_TRUE(run_until([&] { return client->connected && !first->accepted.empty(); }));
  first->close();
  ASSERT_TRUE(run_until([&] { return first->closed; }));

  if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs the superuser to start it";
  // A listener run by nobody, its pipe moved into our folder (only the superuser could):
  // the client (this process) must not talk to it.
  char spot[] = "/tmp/pipe-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(spot));
  ASSERT_EQ(chown(spot, 65534, 65534), 0);
  std::string theirs_at = std::string(spot) + "/p";
  peer_process listener("pipe_listener.py", {theirs_at}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (!listener.started()) {
    rmdir(spot);
    GTEST_SKIP() << "cannot run as another user here";
  }
  string theirs = fresh_pipe_name();
  ASSERT_EQ(rename(theirs_at.c_str(), tool::async::compose_pipe_name(theirs).c_str()), 0);
  tool::handle<raw> victim(new raw);
  victim->connect(theirs);
  ASSERT_TRUE(run_until([&] { return victim->closed; }));
  EXPECT_FALSE(victim->connected);
  EXPECT_EQ(victim->errors, std::vector<int>{UV_EACCES});
  unlink(tool::async::compose_pipe_name(theirs).c_str());
  rmdir(spot);
}

// The pipe folder is taken only when it is the user's own real folder, closed to
// everyone else; anything planted at its name is refused, never followed or used.
TEST_F(ConnectionEdges, PipeFolderPlantedByOthersIsRefused) {
  char base[] = "/tmp/pipe-folder-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(base));
  std::string b = base;
  ASSERT_EQ(mkdir((b + "/real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((b + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((b + "/open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((b + "/group").c_str(), 0750), 0);
  ASSERT_EQ(symlink((b + "/real").c_str(), (b + "/link").c_str()), 0);
  FILE* f = fopen((b + "/file").c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mkdir((b + "/theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown((b + "/theirs").c_str(), 65534, 65534), 0);
  }
  struct {
    const char* name;
    int rc;
  } cases[] = {
      {"new", 0},  // made, mode 0700
      {"real", 0},
      {"link", UV_EACCES},  // to a good folder, still refused
      {"open", UV_EACCES},
      {"group", UV_EACCES},
      {"file", UV_EACCES},
      {"theirs", UV_EACCES},
      {"missing/below", UV_ENOENT},
  };
  for (auto& c : cases) {
    if (!root && std::string(c.name) == "theirs") continue;
    std::string folder = b + "/" + c.name;
    EXPECT_EQ(tool::async::prepare_pipe_folder(folder.c_str()), c.rc) << c.name;
  }
  struct stat st;
  ASSERT_EQ(stat((b + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* n : {"new", "real", "open", "group", "theirs"}) rmdir((b + "/" + n).c_str());
  unlink((b + "/link").c_str());
  unlink((b + "/file").c_str());
  rmdir(base);
}

}  // namespace
