// One archive mount answered from several threads at once while its live folder swaps
// snapshots: each answer is of one snapshot whole, each thread sees a swap at its next
// request, and an answer's bytes outlive the swaps after it.
// ctest-label: threads
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "tool/http/archive_mount.h"
#include "tool/live_folder.h"

using namespace vrx_fixture;
using http_fixture::header_of;

namespace {

// The script of version n: its first line names n, its length grows with n, and it
// compresses, so the mount makes a brotli form of it.
std::string script(int n) {
  std::string s = "// version " + std::to_string(n) + "\n";
  // Version 0 has 40 export lines and version 12 has 124, so a length taken from another version
  // cannot match the body.
  for (int i = 0; i < 40 + 7 * n; ++i) s += "export const v" + std::to_string(i) + " = " + std::to_string(n) + ";\n";
  return s;
}

// A text shorter than the prefix compares unequal and gives -1, and so does the "undecodable" that
// decoded returns. atoi stops at the line's end, so "// version 12\n" gives 12.
int version_of(const std::string& text) {
  const std::string head = "// version ";
  return text.compare(0, head.size(), head) == 0 ? std::atoi(text.c_str() + head.size()) : -1;
}

// A body without a br encoding is returned as it stands. A failed decode comes back as a text that
// no version has, so fault_of reports it like any other wrong body.
std::string decoded(const tool::http::response& a) {
  const tool::slice<unsigned char> bytes = a.bytes();
  if (header_of(a, "Content-Encoding") != "br") return as_string(bytes);
  // The one-shot decoder takes the room in size and leaves the decoded length there. It fails when
  // the output does not fit; a MiB is far more than the few KB of the longest script here.
  std::string out(1 << 20, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(size_t(bytes.length), bytes.start, &size, reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "undecodable";
  out.resize(size);
  return out;
}

// Why the answer is not the script of one version whole ("" when it is), and its version.
std::string fault_of(const tool::http::response& a, int& version) {
  // version is left as the caller set it on this path, so the caller has to give it a value first.
  if (a.status != 200) return "status " + std::to_string(a.status);
  const std::string text = decoded(a);
  version = version_of(text);
  // The whole script is rebuilt from the number in the first line. A body that starts as version 3
  // and goes on with lines of version 4 therefore fails, although its first line reads well.
  if (text != script(version)) return "a body of no version";
  // The tag is computed over the bytes as sent, before any decoding, so the brotli form needs a
  // tag of its own, different from the plain form's.
  if (header_of(a, "ETag") != tool::strong_etag(a.bytes())) return "an ETag of other bytes";
  const std::string head = tool::http::write_head(a, "D", true);
  if (head.find("\r\nContent-Length: " + std::to_string(a.bytes().length) + "\r\n") == std::string::npos)
    return "a Content-Length of other bytes";
  return "";
}

}  // namespace

TEST(MountThreads, EveryAnswerIsOfOneSnapshot) {
  const fs::path dir = scratch("mount-threads");
  // Version 0 is in place before the folder is opened, so that answers begun before the first edit
  // have a file to find.
  write_file(dir / "page.js", script(0));
  tool::live_options options;
  options.settle_ms = 1;
  tool::live_folder live(view(wide(dir.string())), options);
  tool::http::archive_mount mount(tool::http::archive_mount::following(live));
  mount.live = true;
  mount.compress = true;

  constexpr int threads = 4, rounds = 12;
  std::atomic<int> published{0};  // every answer begun after this is of this version or later
  std::atomic<bool> stop{false};
  // One per thread. Only the answer count is atomic, because the main thread reads it while the
  // thread runs; the other fields belong to that thread until it is joined.
  struct seen {
    std::atomic<uint64_t> answers{0};
    uint64_t faults = 0;
    std::string first_fault;
    int last = 0;
  };
  // Sized once and never grown: the threads hold references to the elements, and an element with
  // an atomic in it cannot be moved.
  std::vector<seen> each(threads);
  std::vector<std::thread> answering;
  for (int t = 0; t < threads; ++t)
    answering.emplace_back([&, t] {
      seen& mine = each[size_t(t)];
      std::deque<std::pair<int, tool::http::response>> kept;  // answers held across swaps
      const std::string plain = "GET /page.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      // The two requests take turns by i + t, so each thread asks for both forms and neighbouring
      // threads start with different ones.
      const tool::http::request asks[2] = {http_fixture::parse(plain),
                                           http_fixture::parse("GET /page.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                               "Accept-Encoding: br\r\n\r\n")};
      auto fault = [&](const std::string& why) {
        if (mine.faults++ == 0) mine.first_fault = why;
      };
      for (uint64_t i = 0; !stop.load(); ++i) {
        // Read before the answer is asked for. Read afterwards, it could already be 4 for an
        // answer rightly given from version 3, and a sound answer would count as stale.
        const int floor = published.load(std::memory_order_acquire);
        tool::http::response a = mount.answer(asks[(i + unsigned(t)) % 2], "page.js");
        int version = -1;
        const std::string why = fault_of(a, version);
        if (!why.empty()) fault(why);
        else if (version < floor) fault("version " + std::to_string(version) + " after " + std::to_string(floor) + " was swapped in");
        else if (version < mine.last) fault("version " + std::to_string(version) + " after " + std::to_string(mine.last));
        // The maximum keeps last from falling back when an answer is faulty and its version is
        // still -1.
        mine.last = std::max(mine.last, version);
        // An answer is kept only when its version differs from the one kept last, so the queue
        // spans several swaps instead of filling with one version. With 1, 2, 3 and 4 held,
        // version 5 pushes out 1. The answer is moved from here on and must not be read again.
        if (kept.empty() || kept.back().first != version) kept.emplace_back(version, std::move(a));
        if (kept.size() > 4) kept.pop_front();
        mine.answers.fetch_add(1, std::memory_order_release);
      }
      // The kept answers are decoded again after the loop, when the snapshots they came from may
      // have been replaced several times.
      for (const auto& [version, a] : kept)
        if (decoded(a) != script(version)) fault("a kept answer of version " + std::to_string(version) + " changed");
    });

  // Each answering thread answers after every swap.
  auto all_answered_since = [&](const std::vector<uint64_t>& before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two more answers, not one: with a count of 10, the eleventh may have been under way when the
    // count was taken, but the twelfth began after it. The deadline is shared by all the threads,
    // not given to each.
    for (int t = 0; t < threads; ++t)
      while (each[size_t(t)].answers.load(std::memory_order_acquire) < before[size_t(t)] + 2)
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::yield();
    return true;
  };
  auto counts = [&] {
    std::vector<uint64_t> c;
    for (const seen& s : each) c.push_back(s.answers.load(std::memory_order_acquire));
    return c;
  };
  bool answered = true, swapped_in = true;
  for (int n = 1; n <= rounds && answered && swapped_in; ++n) {
    // This wait comes before the next write, so it covers the swap of the round before: version n
    // has to be answered from before n + 1 replaces it. The last version is covered by the same
    // wait after the loop.
    answered = all_answered_since(counts());
    write_file(dir / "page.js", script(n));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The folder's own archive has to show the new script before the floor is raised. Raising it
    // right after the write would call answers stale that were given before the swap.
    while (as_string(live.archive()->get("page.js")) != script(n))
      if (std::chrono::steady_clock::now() > until) {
        swapped_in = false;
        break;
      } else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    published.store(n, std::memory_order_release);
  }
  EXPECT_TRUE(swapped_in);
  // When a wait in the loop has failed, the && skips this one, so a stuck thread does not cost
  // another minute.
  EXPECT_TRUE(answered && all_answered_since(counts()));
  stop = true;
  // The joins come before the checks, since faults, first_fault and last are plain fields that the
  // threads write.
  for (std::thread& t : answering) t.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(each[size_t(t)].faults, 0u) << "thread " << t << ": " << each[size_t(t)].first_fault;
    // Each thread gave two more answers after version 12 was published, so its last one must be
    // 12.
    EXPECT_EQ(each[size_t(t)].last, rounds) << "thread " << t;
  }
}

// Threads that answered from a snapshot and then answer no more (idle, or ended) do not
// keep it: once another thread has answered from the next one, nothing holds it.
TEST(MountThreads, ThreadsThatAnswerNoMoreHoldNoOldSnapshot) {
  auto packed_archive = [](const std::string& name, const std::string& text) {
    const fs::path dir = scratch(name);
    write_file(dir / "a.txt", text);
    // The archive is built over a slice of this buffer, so the deleter captures the buffer and
    // keeps it until the archive is deleted.
    auto bytes = std::make_shared<std::vector<unsigned char>>(pack(dir.string()).bytes);
    return std::shared_ptr<const tool::vrx>(new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
                                            [bytes](const tool::vrx* a) { delete a; });
  };
  std::mutex lock;
  std::shared_ptr<const tool::vrx> current = packed_archive("mount-old", "old");
  std::atomic<uint64_t> version{0};
  tool::http::archive_mount mount(tool::http::versioned_source{
      [&] { return version.load(); },
      [&](uint64_t& v) {
        // The version and the archive are read under the lock that the swap below holds while
        // changing both, so a new version is never paired with the old archive.
        std::lock_guard<std::mutex> hold(lock);
        v = version.load();
        return current;
      }});
  const tool::http::request get = http_fixture::parse("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // A weak pointer watches the old archive without holding it. The test's own strong reference is
  // current, which the swap replaces.
  std::weak_ptr<const tool::vrx> old = current;

  std::atomic<bool> answered{false}, done{false};
  // This thread stays alive after its answer until done is set, while the next one exits at once:
  // the two ways a thread can stop answering.
  std::thread idle([&] {
    EXPECT_EQ(http_fixture::body_of(mount.answer(get, "a.txt")), "old");
    answered = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread ended([&] { EXPECT_EQ(http_fixture::body_of(mount.answer(get, "a.txt")), "old"); });
  ended.join();
  while (!answered) std::this_thread::yield();
  {
    // The block ends the lock before the next answer. The mount calls the source on this same
    // thread, and the source takes the same mutex, so holding it on would deadlock.
    std::lock_guard<std::mutex> hold(lock);
    current = packed_archive("mount-new", "new");
    ++version;
  }
  EXPECT_EQ(http_fixture::body_of(mount.answer(get, "a.txt")), "new");
  // Checked before done is set, so the idle thread is still alive here and its exit cannot be what
  // released the archive.
  EXPECT_TRUE(old.expired());
  done = true;
  idle.join();
}

// While a versioned source's version stays, answers do not ask it for its snapshot (nor
// take the mount's lock): each thread asks once, then again after the version moves.
TEST(MountThreads, AVersionedSourceIsAskedOnlyWhenItsVersionMoves) {
  const fs::path dir = scratch("mount-asked");
  write_file(dir / "a.txt", "a");
  auto bytes = std::make_shared<std::vector<unsigned char>>(pack(dir.string()).bytes);
  const std::shared_ptr<const tool::vrx> archive(
      new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
      [bytes](const tool::vrx* a) { delete a; });
  std::atomic<uint64_t> version{7}, asked{0};
  tool::http::archive_mount mount(tool::http::versioned_source{[&] { return version.load(); },
                                                               [&](uint64_t& v) {
                                                                 ++asked;
                                                                 v = version.load();
                                                                 return archive;
                                                               }});
  const tool::http::request get = http_fixture::parse("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  constexpr int threads = 4, answers = 200;
  // New threads are started on each call, so the second call also begins with threads that have
  // not answered before.
  auto answer_on_threads = [&] {
    std::vector<std::thread> answering;
    for (int t = 0; t < threads; ++t)
      answering.emplace_back([&] {
        for (int i = 0; i < answers; ++i) EXPECT_EQ(http_fixture::body_of(mount.answer(get, "a.txt")), "a");
      });
    for (std::thread& t : answering) t.join();
  };
  answer_on_threads();
  // At most 4 asks for 800 answers. Fewer are allowed, so only the upper bound is checked.
  EXPECT_LE(asked.load(), uint64_t(threads));
  const uint64_t before = asked.load();
  ++version;
  answer_on_threads();
  // Between 1 and 4 further asks: none would mean the new version went unnoticed, more than 4 that
  // some thread asked twice for one version.
  EXPECT_GE(asked.load(), before + 1);
  EXPECT_LE(asked.load(), before + threads);
}
