/*
 * Checks how archive bytes become output, either as source text with hexadecimal values or as raw
 * bytes. Sinks and append_formatted write into a byte_output, which buffers and hands blocks on to
 * take(); the collecting output here records those blocks and their sizes. A text sink also works
 * on a counter owned by the caller, which carries the position in the line from one piece to the
 * next. Buffered bytes reach the collector only after a flush, so contents are read through
 * text(), while the buffering checks look at the recorded sizes directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "treebake/sinks.h"

using tool::slice;
using treebake::append_formatted;
using treebake::binary_sink;
using treebake::byte_output;
using treebake::output_form;
using treebake::text_sink;
using treebake::texts_of;

namespace {

// Keeps what it is handed, and how: the sizes of the pieces.
struct collected : byte_output {
  std::string text;
  std::vector<size_t> pieces;
  void take(slice<unsigned char> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
    pieces.push_back(size_t(bytes.length));
  }
};

// Flushes first, since bytes still in the output's buffer would otherwise be missing. The
// collected text keeps growing, so a later call returns the earlier output as well.
std::string text(collected& out) {
  out.flush();
  return out.text;
}

// Runs a whole literal as main does: opening, the archive in the given pieces, closing.
std::string literal(output_form form, const char* name, const std::vector<std::vector<unsigned char>>& pieces) {
  collected out;
  int counter = 0;
  // The opening is itself the format and takes the name, whereas the closing below is passed as an
  // argument to "%s".
  append_formatted(out, texts_of(form).opening, name);
  text_sink sink{out, counter};
  for (const auto& p : pieces) EXPECT_EQ(sink(slice<unsigned char>(p.data(), p.size())), p.size());
  append_formatted(out, "%s", texts_of(form).closing);
  return text(out);
}

// The expected values without any line breaks; callers insert those where they are due. Each value
// takes five characters, so v has room for it and its terminator.
std::string values(int first, int count) {
  std::string s;
  for (int i = first; i < first + count; ++i) {
    char v[8];
    snprintf(v, sizeof v, "0x%02x,", i & 0xFF);
    s += v;
  }
  return s;
}

// Each byte equals its position, so a value in the output tells where in the archive it came from
// (up to 255).
std::vector<unsigned char> counting(int first, int count) {
  std::vector<unsigned char> v;
  for (int i = first; i < first + count; ++i) v.push_back((unsigned char)i);
  return v;
}

}  // namespace

TEST(TextSink, LineShapeFollowsArchivePosition) {
  const std::string open = "const unsigned char resources[] = {\n\t", close = "\n};\n";
  // A line holds 41 values and the break follows the 41st at once, even when no byte comes after
  // it. So 41 bytes end in a newline and tab before the closing, while 1 byte ends without them.
  struct shape {
    int bytes;
    std::string body;
  } cases[] = {
      {0, ""},
      {1, values(0, 1)},
      {41, values(0, 41) + "\n\t"},
      {42, values(0, 41) + "\n\t" + values(41, 1)},
      {82, values(0, 41) + "\n\t" + values(41, 41) + "\n\t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(literal(output_form::cpp, "resources", {counting(0, c.bytes)}), open + c.body + close)
        << c.bytes << " bytes";
}

TEST(TextSink, PiecesDoNotMoveLineBreaks) {
  std::string whole = literal(output_form::dlang, "r", {counting(0, 45)});
  EXPECT_EQ(literal(output_form::dlang, "r", {counting(0, 10), counting(10, 35)}), whole);
  // The empty piece must not disturb the count, and here the break falls exactly at the end of a
  // piece: 10 + 0 + 31 = 41.
  EXPECT_EQ(literal(output_form::dlang, "r", {counting(0, 10), {}, counting(10, 31), counting(41, 4)}), whole);
  // The break falls after the 31st byte of the second piece, the 41st of the archive.
  EXPECT_NE(whole.find("0x28,\n\t0x29,"), std::string::npos);
}

TEST(TextSink, HexDigitsAndCount) {
  collected out;
  int counter = 0;
  const unsigned char bytes[] = {10, 255, 0, 0xAB};
  text_sink sink{out, counter};
  EXPECT_EQ(sink(slice<unsigned char>(bytes, 4)), 4u);
  EXPECT_EQ(text(out), "0x0a,0xff,0x00,0xab,");
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(sink(slice<unsigned char>()), 0u);
  // Four values of five characters make 20; the empty slice added nothing.
  EXPECT_EQ(text(out).size(), 20u);
}

TEST(BinarySink, AppendsBytesUnchanged) {
  collected out;
  binary_sink sink{out};
  const unsigned char a[] = {0x56, 0x52, 0x78, 0};
  const unsigned char b[] = {10, 13, 255};
  EXPECT_EQ(sink(slice<unsigned char>(a, 4)), 4u);
  EXPECT_EQ(sink(slice<unsigned char>()), 0u);
  EXPECT_EQ(sink(slice<unsigned char>(b, 3)), 3u);
  // The explicit length 7 keeps the zero byte inside the expected string, which would otherwise
  // end at "VRx".
  EXPECT_EQ(text(out), std::string("VRx\0\n\r\xff", 7));
}

TEST(Forms, OpeningAndClosingTexts) {
  EXPECT_EQ(literal(output_form::csharp, "blob", {{1}}),
            "#if !KORVAN_APP_RESOURCE_SKIP\nnamespace KorvanAppResource\n{\n#if KORVAN_APP_RESOURCE_PUBLIC\n"
            "\tpublic\n#endif\n\tstatic class ArchiveResource\n\t{\n"
            "\t\tpublic static readonly byte[] blob = new byte[] {\n\t0x01,\n\t\t};\n\t}\n}\n#endif\n");
  EXPECT_EQ(literal(output_form::go, "blob", {{1}}), "package main\n\nvar blob []byte = []byte {\n\t0x01,\n}\n");
  EXPECT_EQ(literal(output_form::dlang, "blob", {{1}}), "ubyte[] blob = [\n\t0x01,\n];\n");
  // The binary form has null texts rather than empty ones, so literal(), which passes them on
  // unchecked, is not used for it.
  EXPECT_EQ(texts_of(output_form::binary).opening, nullptr);
  EXPECT_EQ(texts_of(output_form::binary).closing, nullptr);
}

TEST(AppendFormatted, PiecesPastTheLocalBufferAreKeptWhole) {
  for (size_t length : {2000u, 2019u, 2020u, 2047u, 5000u, 100000u}) {
    std::string name(length, 'n');
    // A distinct last character makes a lost or misplaced end of the name show up.
    name.back() = 'z';
    collected out;
    append_formatted(out, "<%s>", name.c_str());
    EXPECT_EQ(text(out), "<" + name + ">") << length;
  }
  collected out;
  append_formatted(out, "%s", "");
  EXPECT_EQ(text(out).size(), 0u);
  append_formatted(out, "%d|%s", 42, "x");
  EXPECT_EQ(text(out), "42|x");
}

namespace {

// The text form one value at a time, as the format defines it.
std::string reference_text(const std::vector<unsigned char>& bytes, int counter) {
  std::string s;
  for (unsigned char b : bytes) {
    char v[8];
    snprintf(v, sizeof v, "0x%02x,", b);
    s += v;
    // The old counter value is tested, so a start of 0 gives 41 values on the first line, 17 gives
    // 24, and both 40 and 45 break after a single value.
    if (counter++ >= 40) {
      counter = 0;
      s += "\n\t";
    }
  }
  return s;
}

// The fixed seed gives the same bytes on each run. Unsigned overflow wraps by definition, and the
// shift skips the low bits, which repeat quickly in such a generator.
std::vector<unsigned char> noise(size_t n) {
  std::vector<unsigned char> v(n);
  unsigned x = 7;
  for (auto& b : v) b = (unsigned char)((x = x * 1103515245 + 12345) >> 16);
  return v;
}

}  // namespace

// Long archives cross the sink's blocks and the output's buffer wherever the pieces fall.
TEST(TextSink, LongArchivesInAnyPiecesMatchTheValueByValueText) {
  const std::vector<unsigned char> archive = noise(700000);  // 3.5 MB of text
  // The first size exceeds the archive, so everything goes in one call; 41 matches the line
  // length, and the other sizes above 1 drift against it.
  for (size_t piece : {size_t(1) << 30, size_t(65536), size_t(65537), size_t(41), size_t(4093), size_t(1)}) {
    for (int start : {0, 17, 40, 45}) {
      if (piece == 1 && start) continue;  // slow and adds nothing
      collected out;
      int counter = start;
      text_sink sink{out, counter};
      for (size_t at = 0; at < archive.size(); at += piece) {
        const size_t n = std::min(piece, archive.size() - at);
        ASSERT_EQ(sink(slice<unsigned char>(archive.data() + at, n)), n);
      }
      ASSERT_EQ(text(out), reference_text(archive, start)) << "pieces of " << piece << ", counter " << start;
      // Each block except the last must hold at least 512 KiB; the last is whatever the flush had
      // left. Writing i + 1 < size avoids wrapping below zero if there were no blocks.
      for (size_t i = 0; i + 1 < out.pieces.size(); ++i) EXPECT_GE(out.pieces[i], size_t(1) << 19);
    }
  }
}

// Until the buffer is full nothing is handed on, so a run refused before its archive is
// written leaves nothing behind; large binary pieces go on whole, without a copy.
TEST(ByteOutput, HoldsSmallOutputsAndPassesLargePiecesWhole) {
  collected out;
  append_formatted(out, texts_of(output_form::cpp).opening, std::string(5000, 'n').c_str());
  const std::vector<unsigned char> small = noise(1000);
  int counter = 0;
  text_sink{out, counter}(slice<unsigned char>(small.data(), small.size()));
  // Looked at without a flush: the opening and about 5 KB of values must still be in the buffer.
  EXPECT_TRUE(out.pieces.empty());

  collected binary;
  binary_sink sink{binary};
  const std::vector<unsigned char> large = noise(3 << 20);
  EXPECT_EQ(sink(slice<unsigned char>(small.data(), 10)), 10u);
  EXPECT_EQ(sink(slice<unsigned char>(large.data(), large.size())), large.size());
  // The ten buffered bytes have to go out before the large piece to keep the order, and the large
  // one then arrives as a single block without any flush.
  EXPECT_EQ(binary.pieces, (std::vector<size_t>{10, large.size()}));
  EXPECT_EQ(text(binary), std::string(small.begin(), small.begin() + 10) + std::string(large.begin(), large.end()));
}
