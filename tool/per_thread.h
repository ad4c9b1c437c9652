// One object per thread, found without a lock: for state that threads would otherwise
// share and write (a cache, reference counts), so that each thread writes only memory of
// its own and none waits for another.
//
//   tool::per_thread<view> views;
//   view* mine = views.local();   // this thread's, made on its first call
//
// Threads are told apart by a small number (thread_number) that a thread ending hands
// on to the next one to start: an object outlives its thread and goes, as it was left,
// to a later thread of the same number. Each object is on cache lines of its own.
//
// Threads: local() and each() from any number of threads at once; each thread gets its
// own object, which others may reach only through each(). The table and its objects are
// destroyed with it, once no thread uses it.
#pragma once

#include <atomic>
#include <cstddef>

namespace tool {

// The calling thread's number: the smallest not held by a thread alive when it first
// asked. A number is held until the thread ends. A lock is taken on a thread's first
// call and at its end only.
unsigned thread_number();

template <class T>
class per_thread {
 public:
  // Threads numbered from max_threads on get no object.
  static constexpr unsigned chunk_size = 64, max_threads = 64 * chunk_size;

  per_thread() = default;
  ~per_thread() {
    for (auto& chunk : chunks_) {
      std::atomic<cell*>* cells = chunk.load(std::memory_order_acquire);
      if (!cells) continue;
      for (unsigned i = 0; i < chunk_size; ++i) delete cells[i].load(std::memory_order_relaxed);
      delete[] cells;
    }
  }
  per_thread(const per_thread&) = delete;
  per_thread& operator=(const per_thread&) = delete;

  // The calling thread's object, default-constructed on its first call; null for a
  // thread numbered max_threads or more.
  T* local() {
    const unsigned n = thread_number();
    if (n >= max_threads) return nullptr;
    std::atomic<cell*>* cells = chunks_[n / chunk_size].load(std::memory_order_acquire);
    if (!cells) cells = add_chunk(n / chunk_size);
    // Only this thread (or one of the same number before it, which ended first) writes
    // its cell.
    cell* c = cells[n % chunk_size].load(std::memory_order_acquire);
    if (!c) {
      c = new cell;
      cells[n % chunk_size].store(c, std::memory_order_release);
    }
    return &c->value;
  }

  // Calls f with every object made so far, on the calling thread, while their threads
  // may be using them: for objects whose threads use them only through atomics.
  template <class F>
  void each(F f) {
    for (auto& chunk : chunks_) {
      std::atomic<cell*>* cells = chunk.load(std::memory_order_acquire);
      if (!cells) continue;
      for (unsigned i = 0; i < chunk_size; ++i)
        if (cell* c = cells[i].load(std::memory_order_acquire)) f(c->value);
    }
  }

 private:
  struct alignas(64) cell {
    T value{};
  };

  std::atomic<cell*>* add_chunk(unsigned i) {
    auto* fresh = new std::atomic<cell*>[chunk_size];
    for (unsigned k = 0; k < chunk_size; ++k) fresh[k].store(nullptr, std::memory_order_relaxed);
    std::atomic<cell*>* expected = nullptr;
    if (chunks_[i].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete[] fresh;
    return expected;
  }

  std::atomic<std::atomic<cell*>*> chunks_[max_threads / chunk_size] = {};
};

}  // namespace tool
