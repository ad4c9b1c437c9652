// Objects of one's own per thread: numbers told apart while threads live and handed on
// when they end, so a table stays as small as the threads alive at once.
// ctest-label: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tool/per_thread.h"

TEST(PerThread, EachThreadHasItsOwnObjectAndNumber) {
  tool::per_thread<int> counts;
  constexpr int threads = 8, rounds = 1000;
  std::vector<unsigned> numbers(threads);
  std::vector<int*> objects(threads);
  std::atomic<int> started{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      numbers[size_t(t)] = tool::thread_number();
      objects[size_t(t)] = counts.local();
      for (int i = 0; i < rounds; ++i) ++*counts.local();
      // All alive at once, so that no number is handed on meanwhile.
      started.fetch_add(1);
      while (started.load() < threads) std::this_thread::yield();
      EXPECT_EQ(tool::thread_number(), numbers[size_t(t)]);
      EXPECT_EQ(counts.local(), objects[size_t(t)]);
    });
  for (std::thread& t : running) t.join();
  std::vector<unsigned> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (int* object : objects) EXPECT_EQ(*object, rounds);

  // A thread that starts after the others ended takes a number of theirs, with its
  // object as they left it; the numbers in use stay below the most threads alive at once.
  unsigned later = 0;
  int* later_object = nullptr;
  std::thread([&] {
    later = tool::thread_number();
    later_object = counts.local();
  }).join();
  EXPECT_LT(later, unsigned(threads) + 1);
  if (later != tool::thread_number()) {
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), later), numbers.end());
    EXPECT_EQ(*later_object, rounds);
  }
}
