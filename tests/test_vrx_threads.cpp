// ctest-label: threads
// get() from many threads at once on one archive: each compressed entry is
// decompressed once, and every thread sees the same finished bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tool/vrx.h"
#include "vrx_fixture.h"

using tool::slice;
using tool::vrx;
using namespace vrx_fixture;

TEST(VrxThreads, ConcurrentFirstReadsDecompressOnceAndAgree) {
  fs::path dir = scratch("threads");
  std::vector<std::string> names, contents;
  // Each body names its own number and has its own minimum length, 20000 bytes for file 0 up to
  // 26300 for file 63, so bytes served for the wrong entry can't compare equal.
  for (int i = 0; i < 64; ++i) {
    std::string body;
    while (body.size() < 20000 + size_t(i) * 100) body += "rule-" + std::to_string(i) + " { margin: 0; }\n";
    names.push_back("css/file" + std::to_string(i) + ".css");
    contents.push_back(body);
    write_file(dir / names.back(), body);
  }
  packed p = pack(dir.string());
  ASSERT_EQ(p.status, tool::pack_status::ok);

  for (int round = 0; round < 4; ++round) {
    // A new archive each round starts with nothing decompressed, so the race for the first read is
    // run again.
    vrx archive(p.view());
    // A size of 0 would mean the entry is stored as is. get() would then return a view into the
    // archive, and the pointers would agree without any decompression.
    ASSERT_NE(archive.entry_at(1).uncompressed_size, 0u);
    constexpr int threads = 8;
    // Each thread writes only its own row of seen and its own element of wrong, and the main
    // thread reads them after join, so no lock is needed.
    std::vector<std::vector<const unsigned char*>> seen(threads, std::vector<const unsigned char*>(names.size()));
    std::vector<int> wrong(threads, 0);
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::vector<size_t> order(names.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The seeds differ for every thread and round (round 1 uses 10 to 17), so threads meet on
        // different entries in different orders.
        std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(t + 10 * round)));
        // Nobody reads until all 8 threads have arrived; otherwise early threads could fill the
        // cache before later ones start.
        start.arrive_and_wait();
        for (size_t i : order) {
          // By UTF-8 path, by UTF-16 path with a leading "/", and by index.
          slice<unsigned char> got = t % 3 == 0   ? archive.get(names[i])
                                     : t % 3 == 1 ? archive.get(wide("/" + names[i]).c_str())
                                                  : archive.get(archive.find(wide(names[i]).c_str()) - 1);
          seen[t][i] = got.start;
          if (as_string(got) != contents[i]) ++wrong[t];
        }
      });
    }
    for (std::thread& t : pool) t.join();
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(wrong[t], 0) << "thread " << t;
      // Compares addresses, not bytes: a second decompression of an entry into another buffer
      // would show up here even with the right contents.
      EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " saw other copies";
    }
  }
}
