// ctest-label: threads
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tool/pool.h"
#include "tool/resource.h"
#include "tool/ustring.h"

using tool::array;
using tool::slice;
using tool::string;
using tool::ustring;

// Pins down the storage rules of the tool library's strings, arrays, slices and string pool
// through what callers can observe: buffer addresses, capacities, use counts and contents. The
// string and array tests cover sharing, growth and arguments that point into the object's own
// buffer. Two further concerns are counts that stay right across threads and elements that are
// released when dropped. The slice and pool tests cover clamped, overlapping copies and texts
// whose hashes collide.
TEST(Strings, EmptyStringsShareOneBufferThatIsNeverWrittenOrFreed) {
  string a, b;
  EXPECT_TRUE(a.shares(b));
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_STREQ(a.c_str(), "");
  string c("x");
  // Resizing to zero reports false, yet it does take effect: the string ends up on the shared
  // empty buffer.
  EXPECT_FALSE(c.resize(0, true));
  EXPECT_TRUE(c.is_empty_buffer());
  string moved(std::move(c));
  EXPECT_TRUE(c.is_empty_buffer());
  ustring w;
  EXPECT_EQ(w.c_str()[0], u'\0');
  EXPECT_TRUE(w.is_empty_buffer());
  // Many copies and releases of the empty buffer must never free it.
  for (int i = 0; i < 1000; ++i) { string e; string f(e); f = string(); }
  EXPECT_STREQ(string().c_str(), "");
}

TEST(Strings, ResizeCapacityRule) {
  string s;
  ASSERT_TRUE(s.resize(10, false));
  EXPECT_EQ(s.capacity(), 10u);  // exact fit from empty
  memcpy(s.writable_chars(), "0123456789", 10);
  ASSERT_TRUE(s.resize(11, true));
  EXPECT_EQ(s.capacity(), 16u);  // 11 * 3 / 2
  EXPECT_EQ(std::string(s.c_str(), 10), "0123456789");
  // The terminator follows the new length, 11, although only ten characters were carried over.
  EXPECT_EQ(s.c_str()[11], 0);
  const char* before = s.c_str();
  ASSERT_TRUE(s.resize(5, true));  // fits, private: in place
  EXPECT_EQ(s.c_str(), before);
  EXPECT_STREQ(s.c_str(), "01234");
  string shared(s);
  ASSERT_TRUE(s.resize(2, true));  // shared: a fresh buffer even when shrinking
  // The fresh buffer follows the same rule as above: 2 * 3 / 2 = 3.
  EXPECT_EQ(s.capacity(), 3u);
  EXPECT_STREQ(s.c_str(), "01");
  EXPECT_STREQ(shared.c_str(), "01234");
}

TEST(Strings, CopyOnWriteLeavesOtherHoldersAlone) {
  string a("hello");
  string b(a);
  EXPECT_TRUE(a.shares(b));
  EXPECT_EQ(a.use_count(), 2);
  // Asking for writable characters gives b its own buffer before the write, which also takes a's
  // count back to 1.
  b.writable_chars()[0] = 'j';
  EXPECT_STREQ(a.c_str(), "hello");
  EXPECT_STREQ(b.c_str(), "jello");
  EXPECT_EQ(a.use_count(), 1);
  const char* own = a.c_str();
  a.writable_chars()[0] = 'c';  // sole holder: changed in place
  EXPECT_EQ(a.c_str(), own);
}

TEST(Strings, SetFromOwnCharacters) {
  for (bool shared : {false, true}) {
    string s("abcdefgh");
    string other;
    if (shared) other = s;
    // The source slice lies inside the buffer being replaced, so its characters must be read
    // before they are overwritten or released. The loop covers both a private and a shared buffer.
    s.set(slice<char>(s.c_str() + 5, 3));
    EXPECT_STREQ(s.c_str(), "fgh") << shared;
    if (shared) {
      EXPECT_STREQ(other.c_str(), "abcdefgh");
    }
    s.set(slice<char>(s.c_str(), 0));
    EXPECT_TRUE(s.is_empty_buffer());
  }
  string t("abc");
  t.append(t.chars());
  EXPECT_STREQ(t.c_str(), "abcabc");
}

TEST(Strings, ConversionsBetweenKinds) {
  ustring w("h\xC3\xA9llo \xE2\x82\xAC");  // from UTF-8
  // Ten UTF-8 bytes become seven UTF-16 units, since the two-byte and three-byte sequences take
  // one unit each.
  EXPECT_EQ(w.length(), 7u);
  EXPECT_EQ(w.c_str()[1], u'\u00E9');
  EXPECT_EQ(w.c_str()[6], u'\u20AC');
  string n(w);
  EXPECT_STREQ(n.c_str(), "h\xC3\xA9llo \xE2\x82\xAC");
  string from_wide(u"\U0001F600");  // an astral character is one four-byte sequence
  EXPECT_STREQ(from_wide.c_str(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(ustring(static_cast<const char*>(nullptr)).length(), 0u);
  EXPECT_EQ(string(static_cast<const char16_t*>(nullptr)).length(), 0u);
  n.set(slice<char16_t>());
  EXPECT_TRUE(n.is_empty_buffer());
}

TEST(Strings, CountsAreAtomicAcrossThreads) {
  string s("shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each round adds and drops two holders. After 80,000 rounds over four threads, a single
      // lost update would leave the final count different from 1.
      for (int i = 0; i < 20000; ++i) { string c(s); string d = c; }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.use_count(), 1);
}

// Counts its live instances, so a test can see an element that is leaked or released too early.
struct counted : tool::resource {
  static int alive;
  counted() { ++alive; }
  ~counted() override { --alive; }
};
int counted::alive = 0;

TEST(Arrays, GrowthRuleAndInPlaceResize) {
  array<int> a;
  EXPECT_EQ(a.elements(), nullptr);
  std::vector<uint64_t> caps;
  for (int i = 0; i < 30; ++i) {
    a.push(i);
    if (caps.empty() || caps.back() != a.capacity()) caps.push_back(a.capacity());
  }
  // The first push allocates 4, and each growth then takes the old capacity times 3 / 2, rounded
  // down: 9 gives 13, 13 gives 19.
  EXPECT_EQ(caps, (std::vector<uint64_t>{4, 6, 9, 13, 19, 28, 42}));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(a[i], i);
  int* e = a.elements();
  a.resize(3);
  EXPECT_EQ(a.elements(), e);
  a.resize(10);  // within capacity: in place, new elements are zero
  EXPECT_EQ(a.elements(), e);
  // Index 5 held the value 5 before the array shrank to 3, so growing again must clear the slot.
  EXPECT_EQ(a[5], 0);
  array<int> b;
  b.resize(5);
  EXPECT_EQ(b.capacity(), 5u);
}

TEST(Arrays, OutOfRangeYieldsTheDefaultElement) {
  array<ustring> a;
  a.push(ustring(u"x"));
  EXPECT_EQ(a[-1].length(), 0u);
  EXPECT_EQ(a[1].length(), 0u);
  EXPECT_EQ(a.length(), 1u);
  // Indexes below and above the range refer to one and the same default element.
  EXPECT_EQ(&a[-1], &a[7]);
}

TEST(Arrays, ElementKindsAreSharedOnGrowthAndReleasedWhenDropped) {
  {
    array<ustring> names;
    ustring keep(u"kept");
    for (int i = 0; i < 20; ++i) names.push(keep);
    // Twenty elements plus keep itself make 21. Growth along the way must not leave extra counts
    // behind.
    EXPECT_EQ(keep.use_count(), 21);
    names.resize(5);
    EXPECT_EQ(keep.use_count(), 6);
  }
  {
    array<tool::handle<counted>> items;
    for (int i = 0; i < 10; ++i) items.push(tool::handle<counted>(new counted));
    EXPECT_EQ(counted::alive, 10);
    items.resize(4);
    EXPECT_EQ(counted::alive, 4);
    array<tool::handle<counted>> other(items);  // shares the buffer
    // Clearing one holder must not release the elements, because other still holds the buffer.
    // They go when other leaves the scope.
    items.clear();
    EXPECT_EQ(counted::alive, 4);
  }
  EXPECT_EQ(counted::alive, 0);
}

TEST(Arrays, PushAndAppendOfOwnElementsSurviveGrowth) {
  array<ustring> a;
  for (int i = 0; i < 4; ++i) a.push(ustring(u"first"));
  // The next push tests the aliasing case only if the array is full and has to grow.
  ASSERT_EQ(a.capacity(), a.length());
  a.push(a[0]);  // the argument lives in the buffer that growth replaces
  EXPECT_TRUE(a[4] == u"first");
  array<unsigned char> b;
  b.append(reinterpret_cast<const unsigned char*>("abcd"), 4);
  b.append(b.elements(), 4);
  EXPECT_EQ(std::string(b.begin(), b.end()), "abcdabcd");
}

TEST(Slices, CopyClampsAndHandlesOverlap) {
  char dst[3] = {0, 0, 0};
  auto rest = tool::copy(slice<char>(dst, 3), slice<char>("abcdef"));
  EXPECT_EQ(rest.length, 0u);
  EXPECT_EQ(std::string(dst, 3), "abc");
  char buf[] = "abcdef";
  // The destination starts inside the source, so a plain front-to-back copy would reread its own
  // output and give "ababab".
  tool::copy(slice<char>(buf + 2, 4), slice<char>(buf, 4));
  EXPECT_STREQ(buf, "ababcd");
  char buf2[] = "abcdef";
  rest = tool::copy(slice<char>(buf2, 6), slice<char>(buf2 + 2, 3));
  EXPECT_EQ(std::string(buf2), "cdedef");
  // The returned slice is the part of the destination left unfilled, here from the fourth
  // character on.
  EXPECT_EQ(rest.start, buf2 + 3);
  EXPECT_EQ(tool::copy(slice<char>(nullptr, 5), slice<char>("x")).length, 0u);
  EXPECT_EQ(slice<char16_t>(static_cast<const char16_t*>(nullptr)).length, 0u);
}

TEST(Pool, InternsOnceAndKeepsCollidingTextsApart) {
  tool::string_pool p(36);
  uint32_t a = p.intern(ustring(u"alpha"), true);
  EXPECT_EQ(p.intern(ustring(u"alpha"), true), a);
  // With false as second argument, intern only looks the text up and reports npos if it is absent.
  EXPECT_EQ(p.intern(ustring(u"beta"), false), tool::string_pool::npos);
  // "Aa" and "BQ" share an ELF hash (65*16+97 == 66*16+81).
  ASSERT_EQ(tool::pool_traits<ustring>::hash(ustring(u"Aa")), tool::pool_traits<ustring>::hash(ustring(u"BQ")));
  uint32_t x = p.intern(ustring(u"Aa"), true), y = p.intern(ustring(u"BQ"), true);
  EXPECT_NE(x, y);
  EXPECT_TRUE(p.string_at(int(y)) == u"BQ");
  EXPECT_EQ(p.string_at(99).length(), 0u);
  uint32_t g = tool::global_pool().intern(ustring(u"global"), true);
  EXPECT_EQ(tool::global_pool().intern(ustring(u"global"), false), g);
}
