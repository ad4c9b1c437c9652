#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tool/lzf.h"
#include "tool/uctype.h"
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

uint32_t get32(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The same archive in the wide form, written independently of the builder: 32-bit
// links (0xFFFF becomes 0xFFFFFFFF, an end node's entry number stays), offsets moved
// by the 6 bytes each node grows.
std::vector<unsigned char> widen(const std::vector<unsigned char>& compact) {
  std::vector<unsigned char> w = {0x56, 0x52, 0x77, 0x00};
  auto put = [&w](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t nodes = get32(compact, 4);
  put(nodes, 4);
  for (uint32_t k = 0; k < nodes; ++k) {
    const size_t at = 8 + 8 * size_t(k);
    const uint16_t ch = uint16_t(compact[at] | compact[at + 1] << 8);
    put(ch, 2);
    for (int f = 1; f <= 3; ++f) {
      const uint16_t v = uint16_t(compact[at + 2 * f] | compact[at + 2 * f + 1] << 8);
      put(v == 0xFFFF && !(f == 2 && ch == 0) ? 0xFFFFFFFFu : v, 4);
    }
  }
  const size_t entries_at = 8 + 8 * size_t(nodes);
  const uint32_t entries = get32(compact, entries_at);
  put(entries, 4);
  for (uint32_t e = 0; e < entries; ++e) {
    const size_t at = entries_at + 4 + 12 * size_t(e);
    put(get32(compact, at) + 6 * nodes, 4);
    put(get32(compact, at + 4), 4);
    put(get32(compact, at + 8), 4);
  }
  w.insert(w.end(), compact.begin() + long(entries_at + 4 + 12 * size_t(entries)), compact.end());
  return w;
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
                               u"#\t0", u"./#0", u"/a.gif", u"/A.GIF", u"/./a.gif", u"/#0",
                               // at the root ".." stays there, as in a URL path
                               u"/../a.gif", u"/x/../../a.gif", u"/../../a.gif", u"/../#0",
                               // resolved to a path from the root, read as one
                               u".//a.gif", u"x/..//a.gif", u".//../a.gif", u"./x/..//../a.gif"}) {
    slice<unsigned char> got = v.get(path);
    ASSERT_EQ(got.length, 3u) << tool::string(tool::ustring(path)).c_str();
    EXPECT_EQ(got.start, example.data() + 72);  // a view into the archive, not a copy
  }
  const char16_t* absent[] = {u"#0x", u"#", u"#1", u"#4294967296", u"#00000000000000000001", u"a.gi",
                              u"a.gif.", u"//a.gif", u"../a.gif", u"x/../../a.gif", u"", nullptr};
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
  // Every cut that loses part of a table is refused; a cut into the data area leaves the
  // tables, and the entry it cuts gives nothing, never its first part.
  for (size_t n = 0; n < example.size(); ++n) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
    memcpy(exact.get(), example.data(), n);
    vrx cut;
    EXPECT_EQ(cut.unpack(slice<unsigned char>(exact.get(), n)), n >= 72) << n;
    if (n >= 72) {
      EXPECT_EQ(cut.get(u"a.gif").length, n == example.size() ? n - 72 : 0u) << n;
    }
  }
}

TEST(VrxRead, EntriesReachingPastTheArchiveGiveNothing) {
  std::vector<unsigned char> b = example;
  vrx v;
  put32(b, 64, 10);  // stored size past the end
  ASSERT_TRUE(v.unpack(view_of(b)));
  EXPECT_TRUE(v.get(0u).empty());
  put32(b, 64, 3);  // exactly to the end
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
// the address sanitizer sees any read outside it; in both forms.
TEST(VrxRead, DamagedArchivesNeverReadOutside) {
  sample s;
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
      if (name[0] != u'#') {  // by name, the lookup answers as the tree walk does
        const slice<unsigned char> walked = k ? v.get(k - 1) : slice<unsigned char>();
        EXPECT_EQ(got.start, walked.start);
        EXPECT_EQ(got.length, walked.length);
      }
      if (k) check(k - 1, got);
    }
    v.each([&](const vrx::listing& l) { check(l.number - 1, v.get(l.number - 1)); });
  };
  const uint64_t node_count = s.p.archive.nodes.length(), entry_count = s.p.archive.entries.length();
  for (const bool wide_form : {false, true}) {
    SCOPED_TRACE(wide_form ? "wide form" : "compact form");
    const std::vector<unsigned char> good = wide_form ? widen(s.p.bytes) : s.p.bytes;
    ASSERT_EQ(vrx(view_of(good)).wide(), wide_form);
    ASSERT_EQ(as_string(vrx(view_of(good)).get(u"js/app.js")), s.js);
    for (size_t n = 0; n <= good.size(); ++n) probe(good.data(), n);
    std::mt19937 rng(12345);
    std::vector<unsigned char> damaged;
    // Most flips land in the tables, where they do the most harm.
    const size_t tables = 12 + (wide_form ? 14 : 8) * node_count + 12 * entry_count;
    for (int round = 0; round < 4000; ++round) {
      damaged = good;
      const int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        size_t at = rng() % 4 ? rng() % tables : rng() % damaged.size();
        damaged[at] ^= uint8_t(1u << (rng() % 8));
      }
      probe(damaged.data(), damaged.size() - (round % 3 == 0 ? rng() % damaged.size() : 0));
    }
  }
}

// The worked example in the wide form: every cut that loses part of a table is refused.
TEST(VrxRead, WideFormCutsAreRefusedLikeCompactOnes) {
  const std::vector<unsigned char> w = widen(example);
  const size_t tables = 12 + 14 * 6 + 12;
  ASSERT_EQ(w.size(), tables + 3);
  for (size_t n = 0; n <= w.size(); ++n) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
    memcpy(exact.get(), w.data(), n);
    vrx cut;
    EXPECT_EQ(cut.unpack(slice<unsigned char>(exact.get(), n)), n >= tables) << n;
    if (n >= tables) {
      EXPECT_TRUE(cut.wide());
      EXPECT_EQ(cut.get(u"A.gif").length, n == w.size() ? n - tables : 0u) << n;
    }
  }
  vrx compact(view_of(example));
  EXPECT_FALSE(compact.wide());
}

// UTF-8 paths take the same forms as UTF-16 ones; names outside ASCII fold the same.
TEST(VrxRead, Utf8PathsFindTheSameEntries) {
  fs::path dir = scratch("read_utf8");
  write_file(dir / "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "privet");  // Привет.txt
  write_file(dir / "css" / "Site.css", "body{}");
  packed p = pack(dir.string());
  vrx v(p.view());
  struct { const char* path; const char* want; } cases[] = {
      {"css/Site.css", "body{}"}, {"/CSS/site.css", "body{}"}, {"./css/../css/site.css", "body{}"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "privet"},
      {"/\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.TXT", "privet"},  // lower-case Cyrillic
      {"#0", nullptr}, {"css/site.cs", ""}, {"", ""}, {"css/site.css/x", ""},
  };
  for (const auto& c : cases) {
    const std::string got = as_string(v.get(std::string_view(c.path)));
    const std::string want = c.want ? c.want : as_string(v.get(0u));
    EXPECT_EQ(got, want) << c.path;
    if (c.want && *c.want) {
      EXPECT_EQ(v.get(std::string_view(c.path)).start, v.get(tool::ustring(c.path).c_str()).start) << c.path;
    }
  }
  const std::string long_path = std::string(300, 'a') + "/../css/site.css";  // past the stack buffer
  EXPECT_EQ(as_string(v.get(long_path)), "body{}");
  const char* as_pointer = "css/site.css";
  EXPECT_EQ(as_string(v.get(as_pointer)), "body{}");
}

// Lookups by path answer exactly as the tree walk does, for names of every length
// around the word size, letters next to the ASCII case range and outside ASCII.
TEST(VrxRead, PathLookupAgreesWithTheTreeWalk) {
  std::mt19937 rng(99);
  const std::u16string alphabet = u"@AZ[`az{09._-\u00C0\u00E0\u0416\u0436\u4E00";
  auto random_name = [&](size_t max_length) {
    std::u16string s;
    const size_t n = 1 + rng() % max_length;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  fs::path dir = scratch("read_agree");
  std::vector<std::u16string> names;
  for (int i = 0; i < 300; ++i) {
    // Letters outside the alphabet start the names, so that no file is also a folder
    // and none is hidden or a "." or ".." segment.
    std::u16string name = random_name(13);
    name.insert(name.begin(), u'f');
    if (i % 3 == 0) {
      std::u16string folder = random_name(4);
      folder.insert(folder.begin(), u'd');
      name = folder.append(u"/").append(name);
    }
    names.push_back(name);
    write_file(dir / tool::string(tool::ustring(name.c_str())).c_str(), "file " + std::to_string(i));
  }
  packed p = pack(dir.string());
  ASSERT_EQ(p.status, tool::pack_status::ok);
  vrx v(p.view());
  auto expect_agreement = [&](const std::u16string& probe) {
    const unsigned k = v.find(probe.c_str());
    const slice<unsigned char> got = v.get(probe.c_str());
    EXPECT_EQ(got.start, k ? v.get(k - 1).start : nullptr) << tool::string(tool::ustring(probe.c_str())).c_str();
  };
  for (const std::u16string& name : names) {
    expect_agreement(name);
    std::u16string flipped = name;  // every letter in the other case
    for (char16_t& u : flipped) u = char16_t(tool::uctolower(u) == u ? tool::uctoupper(u) : tool::uctolower(u));
    expect_agreement(flipped);
    expect_agreement(name.substr(0, name.size() - 1));
  }
  for (int i = 0; i < 3000; ++i) expect_agreement(random_name(13));
}

// A name inserted after unpack is found at once (the name table is rebuilt), and its
// entry, which no archive bytes back, reads as empty without touching anything else.
TEST(VrxRead, InsertAfterUnpackKeepsLookupsRight) {
  vrx v(view_of(example));
  ASSERT_EQ(as_string(v.get(u"a.gif")), "\x01\x02\x03");
  EXPECT_EQ(v.insert(u"New.txt"), 2u);
  EXPECT_EQ(v.find(u"new.TXT"), 2u);
  EXPECT_TRUE(v.get(u"new.txt").empty());
  EXPECT_TRUE(v.get(1u).empty());
  EXPECT_EQ(as_string(v.get("/A.gif")), "\x01\x02\x03");
}
