// Thread numbers: taken from a free list on a thread's first ask, given back when it ends.
#include "tool/per_thread.h"

#include <functional>
#include <mutex>
#include <queue>
#include <vector>

namespace tool {

namespace {

struct numbers {
  std::mutex lock;
  // Smallest first, so the numbers in use stay few and tables stay small.
  std::priority_queue<unsigned, std::vector<unsigned>, std::greater<unsigned>> free;
  unsigned next = 0;
};

// Never destroyed: threads end (and give their number back) after static destructors
// have run.
numbers& registry() {
  static numbers* const r = new numbers;
  return *r;
}

struct held_number {
  unsigned n;
  held_number() {
    numbers& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.free.empty()) {
      n = r.next++;
    } else {
      n = r.free.top();
      r.free.pop();
    }
  }
  ~held_number() {
    numbers& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.free.push(n);
  }
};

}  // namespace

unsigned thread_number() {
  thread_local const held_number mine;
  return mine.n;
}

}  // namespace tool
