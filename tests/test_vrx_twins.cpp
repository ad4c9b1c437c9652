// The packer's twins: a brotli and a gzip form stored beside each file of a compressible
// type where it is at least a tenth smaller, hand-made twins kept, the files unchanged.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <libdeflate.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tool/vrx.h"
#include "tool/web_coding.h"
#include "vrx_fixture.h"

using namespace vrx_fixture;

namespace {

struct twin_pack {
  packed p;
  std::string progress;
};

// Packs a folder into memory and captures what the packer writes to its progress stream and to
// stderr. The same archive object then unpacks the result, so the tests look names up in the bytes
// that were written.
twin_pack pack_with(const fs::path& folder, bool twins, const std::string& exclude = "") {
  twin_pack r;
  const std::u16string f = wide(folder.string()), x = wide(exclude);
  tool::pack_options options;
  // The progress test compares the whole text, so the files must come in a fixed order.
  options.sorted = true;
  options.twins = twins;
  options.exclude = view(x);
  char* text = nullptr;
  size_t length = 0;
  // The stream grows a heap buffer of its own. text and length are reliable only after a flush or
  // close, and the buffer is left for the caller to free.
  options.progress = open_memstream(&text, &length);
  testing::internal::CaptureStderr();
  // The sink appends each piece and reports its full length as taken.
  r.p.status = r.p.archive.pack(view(f), options, [&r](tool::slice<unsigned char> piece) {
    r.p.bytes.insert(r.p.bytes.end(), piece.begin(), piece.end());
    return unsigned(piece.length);
  });
  fflush(stderr);
  r.p.err = testing::internal::GetCapturedStderr();
  // Closing comes before the copy because it brings text and length up to date; free follows once
  // the copy is made.
  fclose(options.progress);
  r.progress.assign(text, length);
  free(text);
  r.p.archive.unpack(r.p.view());
  return r;
}

// Returns a marker text on failure, so a bad stream shows up as a readable mismatch. Output is
// limited to 1 MiB, far above what text_for makes.
std::string decoded_brotli(const std::string& form) {
  std::vector<uint8_t> out(1 << 20);
  // Holds the buffer's capacity going in and the decoded size coming out.
  size_t n = out.size();
  if (BrotliDecoderDecompress(form.size(), reinterpret_cast<const uint8_t*>(form.data()), &n, out.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "(not brotli)";
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::string decoded_gzip(const std::string& form) {
  std::vector<char> out(1 << 20);
  size_t n = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Passing &n lets the output be shorter than the buffer; with a null pointer libdeflate would
  // demand that it fill the buffer exactly.
  const libdeflate_result r = libdeflate_gzip_decompress(d, form.data(), form.size(), out.data(), out.size(), &n);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS ? std::string(out.data(), n) : "(not gzip)";
}

// Compresses well: words repeated with a little variation.
std::string text_for(const std::string& name) {
  // The line number repeats after 17 lines, so the 200 lines are mostly repeats, while the name
  // keeps the text of each file distinct.
  std::string s;
  for (int i = 0; i < 200; ++i) s += name + " line " + std::to_string(i % 17) + ": the quick brown fox\n";
  return s;
}

std::string entry(const packed& p, const std::string& name) { return as_string(p.archive.get(name)); }
// number_of counts entries from 1, so 0 is free to mean that the name is absent.
bool has(const packed& p, const std::string& name) { return p.archive.number_of(name) != 0; }

}  // namespace

TEST(Twins, EveryFileOfACompressibleTypeGetsBothAndKeepsItsBytes) {
  // Every file gets equally compressible text, so only the name can decide. The cases include an
  // upper-case extension, a double one (.js.map) and a name with none.
  const struct {
    const char* name;
    bool twins;
  } cases[] = {
      {"index.html", true},      {"css/site.CSS", true},       {"js/app.js", true},
      {"js/mod.mjs", true},      {"js/app.js.map", true},      {"data/list.json", true},
      {"data/feed.xml", true},   {"img/logo.svg", true},       {"app.wasm", true},
      {"site.webmanifest", true}, {"fonts/a.ttf", true},       {"fonts/b.otf", true},
      {"fonts/c.eot", true},     {"notes.txt", true},          {"favicon.ico", true},
      {"fonts/d.woff", false},
      {"fonts/e.woff2", false},  {"img/photo.png", false},     {"img/photo.jpg", false},
      {"bundle.zip", false},     {"old.gz", false},            {"LICENSE", false},
      {"archive.tar", false},
  };
  const fs::path folder = scratch("twins_types");
  for (const auto& c : cases) write_file(folder / c.name, text_for(c.name));
  const twin_pack r = pack_with(folder, true);
  ASSERT_EQ(r.p.status, tool::pack_status::ok);
  EXPECT_EQ(r.p.err, "");
  for (const auto& c : cases) {
    const std::string original = text_for(c.name);
    EXPECT_EQ(entry(r.p, c.name), original) << c.name;
    EXPECT_EQ(has(r.p, std::string(c.name) + ".br"), c.twins) << c.name;
    EXPECT_EQ(has(r.p, std::string(c.name) + ".gz"), c.twins) << c.name;
    if (!c.twins) continue;
    EXPECT_EQ(decoded_brotli(entry(r.p, std::string(c.name) + ".br")), original) << c.name;
    EXPECT_EQ(decoded_gzip(entry(r.p, std::string(c.name) + ".gz")), original) << c.name;
    // Stored as they are, so that a server sends them straight from the archive.
    EXPECT_EQ(r.p.archive.entry_at(r.p.archive.number_of(std::string(c.name) + ".br")).uncompressed_size, 0u);
  }
  // With twins off, the entry count equals the number of files, so none of the extra entries come
  // from elsewhere.
  EXPECT_EQ(pack_with(folder, false).p.archive.entries.length(), std::size(cases));
}

TEST(Twins, KeptOnlyWhenATenthSmaller) {
  // The limit itself counts as paying: 900 of 1000 is exactly a tenth smaller and is kept, 901 is
  // not. The pair 9 and 10 checks the same edge with small numbers.
  const struct {
    uint64_t coded, original;
    bool pays;
  } sizes[] = {{9, 10, true}, {10, 10, false}, {900, 1000, true}, {901, 1000, false}, {1, 1000, true}};
  for (const auto& s : sizes) EXPECT_EQ(tool::coding_pays(s.coded, s.original), s.pays) << s.coded << "/" << s.original;

  const fs::path folder = scratch("twins_tenth");
  // A short page: brotli's built-in dictionary pays, gzip's 18 bytes of framing do not.
  const std::string page = "<!DOCTYPE html><html><head><title>Hello</title></head><body></body></html>\n";
  // Random bytes from a fixed seed do not shrink, so noise.js goes without twins although .js is a
  // compressible type. The one-byte a.txt fails for another reason: the framing alone outweighs
  // it.
  std::string noise(4096, 0);
  std::mt19937 random(7);
  for (char& c : noise) c = char(random());
  write_file(folder / "page.html", page);
  write_file(folder / "noise.js", noise);
  write_file(folder / "a.txt", "a");
  const twin_pack r = pack_with(folder, true);

  // The peers' own sizes at the levels the twins use.
  std::vector<uint8_t> out(1 << 16);
  // Holds the room available going in and the compressed size coming out.
  size_t brotli_size = out.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, 24, BROTLI_MODE_GENERIC, page.size(),
                                    reinterpret_cast<const uint8_t*>(page.data()), &brotli_size, out.data()));
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  const size_t gzip_size = libdeflate_gzip_compress(c, page.data(), page.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  // Checks the premise before the result. The page has 75 bytes, so a form pays at 67 bytes or
  // fewer: brotli must get there and gzip must not. A codec release that changes this stops the
  // test here with both sizes.
  ASSERT_TRUE(brotli_size * 10 <= page.size() * 9 && gzip_size * 10 > page.size() * 9)
      << "the fixture no longer tells the codecs apart: " << brotli_size << ", " << gzip_size;
  EXPECT_TRUE(has(r.p, "page.html.br"));
  // Equal sizes show that the twin was made with the same settings as the direct call above, not
  // merely that it is small enough.
  EXPECT_EQ(entry(r.p, "page.html.br").size(), brotli_size);
  EXPECT_FALSE(has(r.p, "page.html.gz"));
  for (const char* none : {"noise.js.br", "noise.js.gz", "a.txt.br", "a.txt.gz"}) EXPECT_FALSE(has(r.p, none)) << none;
}

// The hand-made forms hold plain text rather than real streams, so comparing the bytes tells at
// once whether the packer kept them or made its own.
TEST(Twins, HandMadeTwinsWinInAnyLetterCase) {
  const fs::path folder = scratch("twins_hand_made");
  write_file(folder / "app.js", text_for("app"));
  write_file(folder / "app.js.br", "made by hand, br");
  write_file(folder / "lib.css", text_for("lib"));
  // Differs from lib.css in case only. Lookups fold case, so a made lib.css.gz would claim the
  // same name.
  write_file(folder / "LIB.CSS.GZ", "made by hand, gz");
  write_file(folder / "page.html", text_for("page"));
  write_file(folder / "page.html.br", "excluded by the lists");
  // The pattern drops page.html.br from the input. That leaves five files: app.js, app.js.br,
  // lib.css, LIB.CSS.GZ and page.html. The twins still to be made are app.js.gz, lib.css.br,
  // page.html.br and page.html.gz, which gives the nine entries counted at the end.
  const twin_pack r = pack_with(folder, true, "*.html.br");
  ASSERT_EQ(r.p.status, tool::pack_status::ok);
  EXPECT_EQ(r.p.err, "") << "a twin made beside a hand-made one is a case clash";
  EXPECT_EQ(entry(r.p, "app.js.br"), "made by hand, br");
  EXPECT_EQ(decoded_gzip(entry(r.p, "app.js.gz")), text_for("app"));
  EXPECT_EQ(entry(r.p, "lib.css.gz"), "made by hand, gz");
  EXPECT_EQ(decoded_brotli(entry(r.p, "lib.css.br")), text_for("lib"));
  // A twin the lists leave out is no twin of the archive: one is made.
  EXPECT_EQ(decoded_brotli(entry(r.p, "page.html.br")), text_for("page"));
  // Five files and four twins made: nothing stored twice.
  EXPECT_EQ(r.p.archive.entries.length(), 9u);
}

TEST(Twins, ProgressListsEachTwinAndSaysHowMuchTheArchiveGrew) {
  const fs::path folder = scratch("twins_progress");
  write_file(folder / "a.js", text_for("a"));
  write_file(folder / "b.png", text_for("b"));
  write_file(folder / "c.css", text_for("c"));
  // The run without twins supplies both the ordinary progress lines and the size from which growth
  // is measured.
  const twin_pack with = pack_with(folder, true), without = pack_with(folder, false);
  auto stored = [&](const std::string& name) {
    return std::to_string(with.p.archive.entry_at(with.p.archive.number_of(name)).stored_size);
  };
  // Growth covers the whole archive, including the name nodes and entry records the twins add, so
  // it is worked out apart from twin_bytes, which sums stored data only.
  const uint64_t grown = with.p.bytes.size() - without.p.bytes.size();
  uint64_t twin_bytes = 0;
  for (const char* twin : {"a.js.br", "a.js.gz", "c.css.br", "c.css.gz"}) twin_bytes += std::stoull(stored(twin));
  // The expected text is spliced together from the plain run: everything before b.png, then the
  // twins of a.js, since twins are listed right after their file.
  const std::string lines = without.progress.substr(0, without.progress.find("b.png"));  // a.js's own line
  std::string expected = lines + "a.js.br " + stored("a.js.br") + "\na.js.gz " + stored("a.js.gz") + "\n";
  // The dashes begin the closing part, which is left out here because its total differs between
  // the two runs.
  const size_t b = without.progress.find("b.png"), dashes = without.progress.find("---");
  expected += without.progress.substr(b, dashes - b);  // b.png and c.css
  expected += "c.css.br " + stored("c.css.br") + "\nc.css.gz " + stored("c.css.gz") + "\n";
  expected += closing_line(with.p.bytes.size());
  // The percentage is relative to the archive without twins and rounds down: growth of 50 bytes on
  // 400 would read 12%.
  expected += "twins: 4 files of " + std::to_string(twin_bytes) + " bytes, the archive grew by " +
              std::to_string(grown) + " bytes (" + std::to_string(100 * grown / without.p.bytes.size()) + "%)\n";
  EXPECT_EQ(with.progress, expected);
}
