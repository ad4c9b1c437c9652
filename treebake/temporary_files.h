// Temporary files that must not outlive a run ended by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <csignal>
#include <string>

namespace treebake {

// Registers a file the caller has just created at path, for removal on those signals;
// create it and register it while holding_signals, so that none falls between.
void remember_temporary(const std::string& path);
// The file was renamed or removed: a signal no longer removes anything at that name.
void forget_temporary(const std::string& name);

// Holds SIGINT, SIGTERM and SIGHUP back in this thread while it lives.
class holding_signals {
 public:
  holding_signals();
  ~holding_signals();
  holding_signals(const holding_signals&) = delete;
  holding_signals& operator=(const holding_signals&) = delete;

 private:
  sigset_t before_;
};

}  // namespace treebake
