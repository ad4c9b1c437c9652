// Helpers of the connection tests: driving the calling thread's dispatcher, and peer
// programs (Python scripts under tests/async/) that tell their port on the first line.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tool/async/async.h"

extern char** environ;

namespace async_test {

using tool::async::dispatch;

// Heartbeats of the calling thread's dispatcher until done() or the timeout.
inline bool run_until(const std::function<bool()>& done, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  dispatch* d = dispatch::current(true);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    d->run_for(10);  // back at once when a callback is due
  }
  return true;
}

inline tool::slice<unsigned char> bytes_of(const std::string& s) {
  return tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
inline std::string text_of(tool::slice<unsigned char> s) {
  return std::string(reinterpret_cast<const char*>(s.start), size_t(s.length));
}
inline std::string text_of(tool::slice<char> s) { return std::string(s.start, size_t(s.length)); }

// A pattern that shows misplaced or lost bytes.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// A peer script run with Debian's Python; stopped and reaped by the destructor.
class peer_process {
 public:
  peer_process(const std::string& script, std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back("/usr/bin/python3");
    argv.push_back(std::string(TREEBAKE_TEST_DATA) + "/async/" + script);
    for (auto& a : args) argv.push_back(a);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The peer reads its standard input to the end and leaves then: this program holds
    // the other end, so the peer goes with it even when it dies without the destructor
    // (a sanitizer report, a crash), instead of holding the test runner's output open.
    int fds[2], in[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = fdopen(fds[0], "r");
    char line[256];
    if (out_ && fgets(line, sizeof line, out_)) first_line_ = line;
    while (!first_line_.empty() && (first_line_.back() == '\n' || first_line_.back() == '\r')) first_line_.pop_back();
  }
  ~peer_process() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;

  bool started() const { return pid_ > 0 && !first_line_.empty(); }
  int port() const { return atoi(first_line_.c_str()); }
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
};

}  // namespace async_test
