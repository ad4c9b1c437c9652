// The server's parts that belong to one thread: its listener (or the connections handed
// to it), the connections it answers, their sweep, and the buffer their reads land in.
// Private to the server and its connections.
#pragma once

#include <uv.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool/async/pipe_connection.h"
#include "tool/http/server.h"

namespace tool::http {

// Calls posted to a thread's dispatcher from other threads; once the thread has ended
// (or before it has begun) they are dropped, and post says so.
struct server::mailbox {
  bool post(std::function<void()> f) {
    std::lock_guard<std::mutex> hold(lock);
    if (!to) return false;
    to->exec(std::move(f), false);
    return true;
  }
  void open(async::dispatch* d) {
    std::lock_guard<std::mutex> hold(lock);
    to = d;
  }
  void close() { open(nullptr); }

 private:
  std::mutex lock;
  async::dispatch* to = nullptr;
};

// A socket on its way to another thread: closed if it never arrives.
struct handed_socket {
  explicit handed_socket(int fd) : fd(fd) {}
  ~handed_socket();
  handed_socket(const handed_socket&) = delete;
  handed_socket& operator=(const handed_socket&) = delete;
  int take() { return std::exchange(fd, -1); }
  int fd;
};

struct server::shard {
  shard(server* owner, unsigned index, async::dispatch* d);
  ~shard();

  // On its own thread: listens (join: on the address the first thread bound), starts
  // the sweep. False when listening could not even begin.
  bool begin(const std::string& host, int port, async::pipe_connection::port_group group);
  // On its own thread: closes the listener and every connection.
  void end();
  // A thread of the server's own: begins, runs its loop until asked to stop, ends.
  void run(std::string host, int port, async::pipe_connection::port_group group);
  void ask_to_stop();

  void accept_one();
  // A connection handed from another thread (hand_round), already counted.
  void adopt(int fd);
  // A connection whose upgrade must be taken on this (the owner's) thread, already
  // counted: head is its request, after the bytes that followed it.
  void adopt_upgrade(int fd, request head, std::string after);
  void keep(tool::handle<connection> c);
  void forget(connection* c, bool counted);
  void sweep();

  server* owner;  // null once the shard has ended
  const unsigned index;  // 0: the owner's thread
  async::dispatch* dispatch;
  std::shared_ptr<mailbox> mail = std::make_shared<mailbox>();
  tool::handle<listener> listen;
  std::vector<tool::handle<connection>> connections;
  uv_timer_t* timer = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
};

}  // namespace tool::http
