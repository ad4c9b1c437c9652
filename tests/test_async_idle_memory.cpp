// What an idle connection keeps once its exchange is over: no write buffer, no write
// request, no read buffer of its own, no connecting parts. Counted with the allocator's
// bytes in use, against the size of the connection objects themselves.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tool/async/dispatch.h"
#include "tool/async/pipe_connection.h"

using tool::async::dispatch;
using tool::async::pipe_connection;

namespace {

// Bytes handed out, from the heap and as mappings of their own.
size_t in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A client sends its message once connected; the accepted side echoes what it reads.
struct echo : pipe_connection {
  std::vector<tool::handle<echo>>* accepted = nullptr;
  const std::string* message = nullptr;  // a client's, sent once it is connected
  uint64_t got = 0;
  void handle_connect() override {
    send(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(message->data()), message->size()));
  }
  void handle_read(tool::slice<unsigned char> bytes) override {
    got += bytes.length;
    if (!message) send(bytes);
  }
  void handle_incoming(int) override {
    auto* in = new echo;
    if (accept(in)) accepted->push_back(in);
  }
};

TEST(IdleConnection, HoldsNothingBesideItselfOnceItsWritesAreOut) {
  {
    auto* volatile probe = static_cast<char*>(malloc(1 << 20));
    probe[0] = 1;
    const size_t with = in_use();
    free(probe);
    // A sanitizer's allocator is not the one mallinfo2 counts.
    if (with < in_use() + (1 << 20)) GTEST_SKIP() << "the allocator's bytes in use cannot be counted here";
  }
  dispatch* d = dispatch::current(true);
  constexpr size_t pairs = 200;
  const std::string message(4096, 'x');
  std::vector<tool::handle<echo>> accepted, clients;
  accepted.reserve(pairs + 1);
  clients.reserve(pairs + 1);
  tool::handle<echo> server(new echo);
  server->accepted = &accepted;
  ASSERT_TRUE(server->listen(tool::string("127.0.0.1"), 0, false));
  auto until = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) d->run_for(10);
    return done();
  };
  auto exchange = [&](size_t n) {
    const size_t first = clients.size();
    for (size_t i = 0; i < n; ++i) {
      clients.push_back(new echo);
      clients.back()->message = &message;
      if (!clients.back()->connect(tool::string("127.0.0.1"), server->local_port(), false)) return false;
    }
    return until([&] {
      for (size_t i = first; i < clients.size(); ++i)
        if (clients[i]->got < message.size() || clients[i]->unsent()) return false;
      for (auto& a : accepted)
        if (a->unsent()) return false;
      return accepted.size() == clients.size();
    });
  };
  ASSERT_TRUE(exchange(1));  // what the loop keeps for all: its read buffer, and the like
  for (int i = 0; i < 3; ++i) d->heartbeat();
  const size_t before = in_use();
  ASSERT_TRUE(exchange(pairs));
  for (int i = 0; i < 3; ++i) d->heartbeat();
  const size_t per_pair = (in_use() - before) / pairs;
  // The two objects with the allocator's headers, and libuv's slots for two descriptors.
  EXPECT_LE(per_pair, 2 * (sizeof(echo) + 32) + 128) << "each object is " << sizeof(echo) << " bytes";

  for (auto& c : clients) c->close();
  for (auto& a : accepted) a->close();
  server->close();
  clients.clear();
  accepted.clear();
  server = nullptr;
  dispatch::shutdown_current();
}

}  // namespace
