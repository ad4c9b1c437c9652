// Makes the brotli forms of served archives' entries (served_archive::gets_form) on
// threads of its own, off the answer path: a server answers with the entry's own bytes
// until its form is there. Each entry of a snapshot is compressed at most once, and a
// form is kept by the bytes it was made of (a strong tag of the stored bytes), so that the next snapshot
// of a changing archive reuses the forms of its unchanged entries. The maker reads the
// entries into memory of its own, not the archive reader's cache.
//
//   auto maker = std::make_shared<tool::form_maker>();
//   auto served = std::make_shared<const tool::served_archive>(snapshot, true);
//   maker->start(served);   // returns at once; served->form(n) fills in
//
// Only the latest snapshot started is worked on: starting another drops the rest of the
// one before. The maker holds a snapshot only while compressing one of its entries.
//
// Threads: start may be called from any thread. The destructor stops the workers and
// waits for the entries being compressed.
#pragma once

#include <memory>

#include "tool/vrx/served.h"

namespace tool {

class form_maker {
 public:
  // Brotli's quality for forms made while serving: fast, and still smaller than gzip's best.
  static constexpr int quality = 5;

  // threads 0: half the cores this process may run on, at most 4. They run at a lower
  // priority than the threads that answer.
  explicit form_maker(unsigned threads = 0);
  ~form_maker();
  form_maker(const form_maker&) = delete;
  form_maker& operator=(const form_maker&) = delete;

  void start(const std::shared_ptr<const served_archive>& served);

  // Forms compressed so far (reused ones not counted): what a test counts.
  uint64_t compressed() const;
  // True when the latest snapshot started has every form offered.
  bool idle() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace tool
