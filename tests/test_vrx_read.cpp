#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tool/lzf.h"
#include "tool/vrx.h"
#include "vrx_fixture.h"

using tool::slice;
using tool::vrx;
using namespace vrx_fixture;

namespace {

// The archive of a folder holding only A.gif with the bytes 01 02 03.
const std::vector<unsigned char> example = {
    0x56, 0x52, 0x78, 0x00, 0x06, 0x00, 0x00, 0x00,                    //
    0x61, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF,                    // a
    0x2E, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0xFF, 0xFF,                    // .
    0x67, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0xFF, 0xFF,                    // g
    0x69, 0x00, 0xFF, 0xFF, 0x04, 0x00, 0xFF, 0xFF,                    // i
    0x66, 0x00, 0xFF, 0xFF, 0x05, 0x00, 0xFF, 0xFF,                    // f
    0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF,                    // end: entry 1
    0x01, 0x00, 0x00, 0x00,                                            //
    0x48, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x02, 0x03};

slice<unsigned char> view_of(const std::vector<unsigned char>& v) {
  return slice<unsigned char>(v.data(), v.size());
}

void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::string compressible(size_t n, char seed) {
  std::string s;
  while (s.size() < n) s += std::string("body { color: ") + seed + "; }\n";
  s.resize(n);
  return s;
}

// A real archive: two compressed entries and one stored as is.
struct sample {
  std::string css = compressible(3000, 'a'), js = compressible(5000, 'b'), png = "\x89PNG-bytes";
  packed p;
  sample() {
    fs::path dir = scratch("read_sample");
    write_file(dir / "style.css", css);
    write_file(dir / "js" / "app.js", js);
    write_file(dir / "logo.png", png);
    p = pack(dir.string());
  }
};

}  // namespace

TEST(VrxRead, FindsTheExampleFileInEveryPathForm) {
  vrx v(view_of(example));
  ASSERT_EQ(v.entries.length(), 1u);
  for (const char16_t* path : {u"A.GIF", u"a.gif", u"./a.gif", u"x/../a.gif", u"a.gif/", u"#0", u"# 0",
                               u"#\t0", u"./#0"}) {
    slice<unsigned char> got = v.get(path);
    ASSERT_EQ(got.length, 3u) << tool::string(tool::ustring(path)).c_str();
    EXPECT_EQ(got.start, example.data() + 72);  // a view into the archive, not a copy
  }
  const char16_t* absent[] = {u"#0x", u"#", u"#1", u"#4294967296", u"#00000000000000000001", u"a.gi",
                              u"a.gif.", u"/a.gif", u"../a.gif", u"", nullptr};
  for (const char16_t* path : absent) {
    EXPECT_TRUE(v.get(path).empty()) << (path ? tool::string(tool::ustring(path)).c_str() : "null");
  }
  EXPECT_EQ(v.get(0u).start, example.data() + 72);
  EXPECT_TRUE(v.get(1u).empty());
  EXPECT_TRUE(v.get(0xFFFFFFFFu).empty());
}

TEST(VrxRead, NormalizesPaths) {
  struct { const char16_t* in; const char16_t* out; } cases[] = {
      {u"./a/../b/c", u"b/c"}, {u"/a", u"/a"},       {u"a//b", u"a//b"},   {u"a/", u"a"},
      {u"../a", u"../a"},      {u"../../a", u"../../a"}, {u"a/../../b", u"../b"}, {u"a/./b/.", u"a/b"},
      {u"a/..", u""},          {u".", u""},          {u"", u""},           {u"a\\..\\b", u"a\\..\\b"},
      {u"...", u"..."},        {u"a/.b/..c", u"a/.b/..c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool::normalize_path(slice<char16_t>(c.in)), c.out) << tool::string(tool::ustring(c.in)).c_str();
}

TEST(VrxRead, RejectsOtherBytesAndStaysEmpty) {
  std::vector<unsigned char> wrong = example;
  wrong[2] = 'X';
  vrx v;
  EXPECT_FALSE(v.unpack(view_of(wrong)));
  EXPECT_FALSE(v.unpack(slice<unsigned char>(example.data(), 3)));
  EXPECT_FALSE(v.unpack(slice<unsigned char>()));
  EXPECT_EQ(v.nodes.length() + v.entries.length(), 0u);
  EXPECT_TRUE(v.get(u"a.gif").empty());
  EXPECT_TRUE(v.get(0u).empty());
}

TEST(VrxRead, EmptyArchiveHasNoEntries) {
  const std::vector<unsigned char> empty = {0x56, 0x52, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  vrx v;
  EXPECT_TRUE(v.unpack(view_of(empty)));
  EXPECT_TRUE(v.get(0u).empty());
  EXPECT_TRUE(v.get(u"#0").empty());
  EXPECT_TRUE(v.get(u"").empty());
}

TEST(VrxRead, TablesThatDoNotFitAreRefused) {
  std::vector<unsigned char> b = example;
  vrx v;
  put32(b, 4, 7);  // one node more than there is room for before the entry count
  EXPECT_FALSE(v.unpack(view_of(b)));
  put32(b, 4, 0xFFFFFFFFu);  // a count whose table size would overflow 32 bits
  EXPECT_FALSE(v.unpack(view_of(b)));
  b = example;
  put32(b, 56, 2);  // entry table past the end
  EXPECT_FALSE(v.unpack(view_of(b)));
  put32(b, 56, 0x40000000u);
  EXPECT_FALSE(v.unpack(view_of(b)));
  EXPECT_EQ(v.entries.length(), 0u);
  // Every cut that loses part of a table is refused; the data area may be cut.
  for (size_t n = 0; n < example.size(); ++n) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
    memcpy(exact.get(), example.data(), n);
    vrx cut;
    EXPECT_EQ(cut.unpack(slice<unsigned char>(exact.get(), n)), n >= 72) << n;
    if (n >= 72) {
      EXPECT_EQ(cut.get(u"a.gif").length, n - 72);
    }
  }
}

TEST(VrxRead, SpansAreCutToTheArchive) {
  std::vector<unsigned char> b = example;
  vrx v;
  put32(b, 64, 10);  // stored size past the end
  ASSERT_TRUE(v.unpack(view_of(b)));
  EXPECT_EQ(v.get(0u).length, 3u);
  put32(b, 60, 0x90000000u);  // offset past the end, "negative" as a signed value
  ASSERT_TRUE(v.unpack(view_of(b)));
  EXPECT_TRUE(v.get(0u).empty());
  put32(b, 60, 0xFFFFFFFFu);  // offset + size wraps 32 bits
  put32(b, 64, 0xFFFFFFFFu);
  ASSERT_TRUE(v.unpack(view_of(b)));
  EXPECT_TRUE(v.get(0u).empty());
}

TEST(VrxRead, DecompressesOnceAndServesFromTheCache) {
  sample s;
  ASSERT_EQ(s.p.status, tool::pack_status::ok);
  vrx v(s.p.view());
  slice<unsigned char> first = v.get(u"JS/App.js");
  EXPECT_EQ(as_string(first), s.js);
  slice<unsigned char> again = v.get(u"js/app.js");
  EXPECT_EQ(again.start, first.start);
  EXPECT_EQ(again.length, first.length);
  EXPECT_EQ(as_string(v.get(u"style.css")), s.css);
  slice<unsigned char> png = v.get(u"logo.PNG");
  EXPECT_EQ(as_string(png), s.png);
  EXPECT_TRUE(png.start >= s.p.bytes.data() && png.end() <= s.p.bytes.data() + s.p.bytes.size());
}

TEST(VrxRead, UnpackAgainForgetsTheOldCache) {
  sample s;
  fs::path other = scratch("read_other");
  const std::string replacement = compressible(3000, 'z');
  write_file(other / "style.css", replacement);
  packed q = pack(other.string());
  vrx v(s.p.view());
  EXPECT_EQ(as_string(v.get(u"style.css")), s.css);
  ASSERT_TRUE(v.unpack(q.view()));
  EXPECT_EQ(as_string(v.get(u"style.css")), replacement);
  EXPECT_TRUE(v.get(u"logo.png").empty());
}

TEST(VrxRead, DamagedStreamGivesNothingRatherThanPaddedBytes) {
  sample s;
  vrx v(s.p.view());
  const unsigned css = v.find(u"style.css");
  ASSERT_NE(css, 0u);
  const vrx::entry e = v.entry_at(css);
  ASSERT_NE(e.uncompressed_size, 0u);

  std::vector<unsigned char> b = s.p.bytes;
  const size_t record = 12 + 8 * v.nodes.length() + 12 * (css - 1);
  put32(b, record + 4, e.stored_size / 2);  // the stream stops early
  vrx short_stream(view_of(b));
  EXPECT_TRUE(short_stream.get(u"style.css").empty());
  EXPECT_TRUE(short_stream.get(u"style.css").empty());  // and stays refused

  b = s.p.bytes;
  put32(b, record + 8, e.uncompressed_size + 1);  // claims one byte more than it holds
  EXPECT_TRUE(vrx(view_of(b)).get(u"style.css").empty());
  put32(b, record + 8, 0xFFFFFFFFu);  // an absurd size is refused without allocating
  EXPECT_TRUE(vrx(view_of(b)).get(u"style.css").empty());
}

// Cuts and byte flips of a real archive, each in a buffer of exactly its size so that
// the address sanitizer sees any read outside it.
TEST(VrxRead, DamagedArchivesNeverReadOutside) {
  sample s;
  const std::vector<unsigned char>& good = s.p.bytes;
  const std::u16string names[] = {u"style.css", u"js/app.js", u"logo.png", u"#0", u"#2", u"nothing"};
  auto probe = [&](const unsigned char* data, size_t n) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
    if (n) memcpy(exact.get(), data, n);
    vrx v;
    if (!v.unpack(slice<unsigned char>(exact.get(), n))) return;
    auto check = [&](unsigned index, slice<unsigned char> got) {
      if (got.empty()) return;
      const vrx::entry& e = v.entry_at(index + 1);
      const bool inside = got.start >= exact.get() && got.end() <= exact.get() + n;
      if (e.uncompressed_size) {
        EXPECT_EQ(got.length, e.uncompressed_size);
      } else {
        EXPECT_TRUE(inside);
      }
      volatile unsigned sum = 0;
      for (unsigned char c : got) sum = sum + c;
    };
    for (unsigned i = 0; i < v.entries.length() && i < 64; ++i) check(i, v.get(i));
    for (const std::u16string& name : names) {
      unsigned k = v.find(name.c_str());
      slice<unsigned char> got = v.get(name.c_str());
      if (k) check(k - 1, got);
    }
  };
  for (size_t n = 0; n <= good.size(); ++n) probe(good.data(), n);
  std::mt19937 rng(12345);
  std::vector<unsigned char> damaged;
  for (int round = 0; round < 4000; ++round) {
    damaged = good;
    const int flips = 1 + int(rng() % 4);
    // Most flips land in the tables, where they do the most harm.
    const size_t tables = 12 + 8 * s.p.archive.nodes.length() + 12 * s.p.archive.entries.length();
    for (int f = 0; f < flips; ++f) {
      size_t at = rng() % 4 ? rng() % tables : rng() % damaged.size();
      damaged[at] ^= uint8_t(1u << (rng() % 8));
    }
    probe(damaged.data(), damaged.size() - (round % 3 == 0 ? rng() % damaged.size() : 0));
  }
}
