#include "treebake/temporary_files.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace treebake {

namespace {

// Fixed storage, so that the handler reads nothing that may move: a run has at most the
// output's and the depfile's temporary files at once.
struct slot {
  std::atomic<int> state{0};  // 0 free, 1 the file named by path may exist, 2 being claimed
  char path[PATH_MAX + 256];
};
slot slots[4];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the state");

const int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: atomic loads, unlink and raise only.
void remove_temporaries(int signal_number) {
  for (slot& s : slots)
    if (s.state.load(std::memory_order_acquire) == 1) unlink(s.path);
  // The handler was reset to the default action on entry: the run ends as the signal asks.
  raise(signal_number);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : cleaned_signals) {
    struct sigaction now;
    if (sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;  // nohup and the like
    struct sigaction on_signal = {};
    on_signal.sa_handler = remove_temporaries;
    sigemptyset(&on_signal.sa_mask);
    on_signal.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal_number, &on_signal, nullptr);
  }
}

}  // namespace

void remember_temporary(const std::string& path) {
  install_handlers();
  if (path.size() >= sizeof slots[0].path) return;
  for (slot& s : slots) {
    int expected = 0;
    if (!s.state.compare_exchange_strong(expected, 2)) continue;
    memcpy(s.path, path.c_str(), path.size() + 1);
    s.state.store(1, std::memory_order_release);
    return;
  }
}

holding_signals::holding_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : cleaned_signals) sigaddset(&held, signal_number);
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

holding_signals::~holding_signals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void forget_temporary(const std::string& name) {
  for (slot& s : slots)
    if (s.state.load(std::memory_order_acquire) == 1 && name == s.path) s.state.store(0, std::memory_order_release);
}

}  // namespace treebake
