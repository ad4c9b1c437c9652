// Compression done by the server: brotli forms of the compressible entries that have no
// stored variant, made once per entry of a snapshot off the answer path, reused by the
// next snapshot for unchanged bytes, and answered with their own tag, Vary and ranges.
// ctest-label: threads
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "http_fixture.h"
#include "tool/live_folder.h"
#include "tool/vrx/served_forms.h"

using namespace http_fixture;
using tool::http::response;

namespace {

// The text repeats after 23 distinct lines, so brotli can shrink it well, and another seed changes
// every line. A one-letter seed gives 28 * 300 characters plus 469 digits, 8869 bytes. Callers
// build the text again to compare, so the result must depend on the seed alone.
std::string text(const std::string& seed) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "function " + seed + std::to_string(i % 23) + "() { return 42; }\n";
  return s;
}

// The fixed generator seed gives the same 3000 bytes on every call. That keeps e.txt unchanged
// from one snapshot to the next, and lets a served body be compared with a fresh call.
std::string noise() {
  std::string s(3000, 0);
  std::mt19937 random(11);
  for (char& c : s) c = char(random());
  return s;
}

std::string decoded(tool::slice<unsigned char> form) {
  std::vector<uint8_t> out(1 << 20);
  // Goes in as the room in the buffer and comes back as the number of bytes written. Output over 1
  // MiB counts as a failure too, and the marker text returned then equals no text() result, so the
  // comparison in the test fails.
  size_t n = out.size();
  if (BrotliDecoderDecompress(size_t(form.length), form.start, &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(not brotli)";
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// a.js and b.css compress, c.png is no compressible type, d.js has a hand-made twin,
// e.txt is of a compressible type but its bytes do not shrink.
std::shared_ptr<const tool::vrx> snapshot(const std::string& name, const std::string& css) {
  auto root = vrx_fixture::scratch(name);
  vrx_fixture::write_file(root / "a.js", text("a"));
  vrx_fixture::write_file(root / "b.css", css);
  vrx_fixture::write_file(root / "c.png", text("c"));
  vrx_fixture::write_file(root / "d.js", text("d"));
  // Plain words rather than a brotli stream: a body equal to them can only be the stored twin, not
  // something compressed from d.js.
  vrx_fixture::write_file(root / "d.js.br", "made by hand");
  vrx_fixture::write_file(root / "e.txt", noise());
  // The archive is given a slice of this buffer, so the deleter below captures the shared pointer:
  // the buffer outlives the archive, which is deleted first.
  auto bytes = std::make_shared<std::vector<unsigned char>>(vrx_fixture::pack(root.string()).bytes);
  return std::shared_ptr<const tool::vrx>(new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
                                          [bytes](const tool::vrx* a) { delete a; });
}

// Waits for a condition the workers bring about; the bound only matters on failure.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so one that comes true during the last sleep still
  // counts as met.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST(made_forms, once_per_entry_and_reused_for_unchanged_bytes) {
  // The second argument asks for made forms; with false, gets_form() denies even a.js.
  auto first = std::make_shared<const tool::served_archive>(snapshot("forms1", text("b")), true);
  const tool::vrx& a1 = first->archive();
  const unsigned a = a1.number_of("a.js"), b = a1.number_of("b.css"), c = a1.number_of("c.png"),
                 d = a1.number_of("d.js"), e = a1.number_of("e.txt");
  tool::form_maker maker(2);
  maker.start(first);
  // Forms appear while the workers run, so nothing may be read from the snapshot before the maker
  // is idle.
  ASSERT_TRUE(eventually([&] { return maker.idle(); }));
  EXPECT_EQ(decoded(first->form(a)->bytes.view()), text("a"));
  EXPECT_EQ(decoded(first->form(b)->bytes.view()), text("b"));
  // The tag is computed from the compressed bytes, not from those of the stored entry.
  EXPECT_EQ(first->form(a)->etag, tool::strong_etag(first->form(a)->bytes.view()));
  EXPECT_NE(first->form(a)->etag, first->etag(a));
  EXPECT_FALSE(first->gets_form(c));  // no compressible type
  EXPECT_FALSE(first->gets_form(d));  // its hand-made twin wins
  EXPECT_TRUE(first->gets_form(e));
  EXPECT_EQ(first->form(e), nullptr);  // did not pay
  // A null form alone could also mean that the work is still to come; with nothing pending, it
  // means the entry was tried and settled.
  EXPECT_FALSE(first->form_pending(e));
  // a.js, b.css and e.txt: a try that yields no form counts as well.
  EXPECT_EQ(maker.compressed(), 3u);
  maker.start(first);  // the same snapshot again: nothing more
  ASSERT_TRUE(eventually([&] { return maker.idle(); }));
  EXPECT_EQ(maker.compressed(), 3u);

  // The next snapshot changes b.css only: a.js's form is the one made before, and e.txt
  // is not tried again.
  auto second = std::make_shared<const tool::served_archive>(snapshot("forms2", text("b2")), true);
  maker.start(second);
  ASSERT_TRUE(eventually([&] { return maker.idle(); }));
  // The three from before plus the new b.css; trying e.txt again would make it 5.
  EXPECT_EQ(maker.compressed(), 4u);
  const tool::vrx& a2 = second->archive();
  // Compares identity, not content. The first snapshot is still held here, so its form cannot have
  // been freed and its address used again.
  EXPECT_EQ(second->form(a2.number_of("a.js")), first->form(a));
  EXPECT_EQ(decoded(second->form(a2.number_of("b.css"))->bytes.view()), text("b2"));
  // Entry numbers belong to one archive, so each name is looked up again in the second.
  EXPECT_EQ(second->form(a2.number_of("e.txt")), nullptr);
  EXPECT_FALSE(second->form_pending(a2.number_of("e.txt")));
}

// A live folder's snapshots hold their files' stored bytes apart, shared by the next
// snapshot where a file did not change.
TEST(made_forms, of_a_live_folder_and_reused_by_its_next_snapshot) {
  auto root = vrx_fixture::scratch("forms_live");
  vrx_fixture::write_file(root / "a.js", text("a"));
  vrx_fixture::write_file(root / "b.css", text("b"));
  tool::live_folder live(tool::ustring(root.string().c_str()).chars());
  tool::form_maker maker(2);
  auto first = std::make_shared<const tool::served_archive>(live.archive(), true);
  maker.start(first);
  ASSERT_TRUE(eventually([&] { return maker.idle(); }));
  const unsigned a = first->archive().number_of("a.js");
  ASSERT_NE(first->form(a), nullptr);
  EXPECT_EQ(decoded(first->form(a)->bytes.view()), text("a"));
  EXPECT_EQ(maker.compressed(), 2u);

  vrx_fixture::write_file(root / "b.css", text("b2"));
  // The folder swaps its archive some time after the write. Wrapping the old one again would leave
  // nothing new to compress, and the count below would stay at 2.
  ASSERT_TRUE(eventually([&] { return live.archive() != first->snapshot(); }));
  auto second = std::make_shared<const tool::served_archive>(live.archive(), true);
  maker.start(second);
  ASSERT_TRUE(eventually([&] { return maker.idle(); }));
  // Two for the first snapshot and one for the edited b.css; a.js brings its form along.
  EXPECT_EQ(maker.compressed(), 3u);
  EXPECT_EQ(second->form(second->archive().number_of("a.js")), first->form(a));
  EXPECT_EQ(decoded(second->form(second->archive().number_of("b.css"))->bytes.view()), text("b2"));
}

// a.js qualifies in the tests above, so the refusal here comes from the false passed to the
// constructor. No maker is started.
TEST(made_forms, a_snapshot_without_forms_asks_for_none) {
  tool::served_archive plain(snapshot("forms_off", text("b")), false);
  EXPECT_FALSE(plain.gets_form(plain.archive().number_of("a.js")));
  EXPECT_EQ(plain.form(plain.archive().number_of("a.js")), nullptr);
}

TEST(compressing_mount, answers_with_made_forms) {
  const std::string css = text("b");
  auto mount = std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(snapshot("mount", css)));
  mount->compress = true;
  // The server is never started: requests are parsed and answered by direct calls, without a
  // socket.
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", mount);
  const std::string host = " HTTP/1.1\r\nHost: localhost";
  // The host line is left without its line end, so each extra field must begin with CR LF; the
  // lambda adds the line end and the blank line that close the request.
  auto ask = [&](const std::string& path, const std::string& fields = "") {
    return web.answer(parse("GET " + path + host + fields + "\r\n\r\n"));
  };
  const std::string br = "\r\nAccept-Encoding: gzip, deflate, br";
  // Answered at once, compressed once the form is there.
  ASSERT_TRUE(eventually([&] { return header_of(ask("/b.css", br), "Content-Encoding") == "br"; }));
  const response made = ask("/b.css", br), plain = ask("/b.css");
  EXPECT_EQ(decoded(made.bytes()), css);
  EXPECT_EQ(header_of(made, "Vary"), "Accept-Encoding");
  // The plain answer needs Vary as well, or a cache could give it to clients whatever encodings
  // they accept.
  EXPECT_EQ(header_of(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(body_of(plain), css);
  const std::string made_tag = header_of(made, "ETag"), plain_tag = header_of(plain, "ETag");
  // Stops on a missing tag, since an empty one would switch off the ETag check in the rows below.
  ASSERT_EQ(made_tag.size(), 34u);
  EXPECT_NE(made_tag, plain_tag);
  const std::string made_bytes = body_of(made);

  // Rows rely on the wait above: the form of b.css is there, so the answers no longer depend on
  // timing. Vary defaults to Accept-Encoding, which also holds for e.txt although it goes out
  // plain; only c.png, which can have no other form, overrides it with an empty string.
  const struct {
    const char* what;
    std::string path, fields;
    int status;
    const char* encoding;  // "": identity
    std::string tag, body;  // empty: not checked
    const char* vary = "Accept-Encoding";
  } cases[] = {
      {"not accepted", "/b.css", "\r\nAccept-Encoding: gzip", 200, "", plain_tag, css},
      {"refused by q=0", "/b.css", "\r\nAccept-Encoding: br;q=0, gzip", 200, "", plain_tag, css},
      {"identity preferred", "/b.css", "\r\nAccept-Encoding: br;q=0.5, identity", 200, "", plain_tag, css},
      {"its own tag revalidates", "/b.css", br + "\r\nIf-None-Match: " + made_tag, 304, "br", made_tag, ""},
      {"the other form's tag does not", "/b.css", br + "\r\nIf-None-Match: " + plain_tag, 200, "br", made_tag,
       made_bytes},
      {"plain tag without br", "/b.css", "\r\nIf-None-Match: " + plain_tag, 304, "", plain_tag, ""},
      {"range of the compressed bytes", "/b.css", br + "\r\nRange: bytes=0-9", 206, "br", made_tag,
       made_bytes.substr(0, 10)},
      {"If-Range with the plain tag: the whole", "/b.css", br + "\r\nRange: bytes=0-9\r\nIf-Range: " + plain_tag, 200,
       "br", made_tag, made_bytes},
      {"a hand-made twin wins", "/d.js", br, 200, "br", "", "made by hand"},
      {"no compressible type", "/c.png", br, 200, "", "", text("c"), ""},
      {"did not pay", "/e.txt", br, 200, "", "", noise()},
  };
  for (const auto& c : cases) {
    const response r = ask(c.path, c.fields);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(header_of(r, "Content-Encoding"), c.encoding) << c.what;
    EXPECT_EQ(header_of(r, "Vary"), c.vary) << c.what;
    if (!c.tag.empty()) {
      EXPECT_EQ(header_of(r, "ETag"), c.tag) << c.what;
    }
    // The skip goes by status, not by an empty body, so a row with any other status must give the
    // exact bytes expected.
    if (c.status != 304) {
      EXPECT_EQ(body_of(r), c.body) << c.what;
    }
  }
  const response part = ask("/b.css", br + "\r\nRange: bytes=0-9");
  // Both ends of the range are inclusive, so 0-9 is ten bytes, and the total is the compressed
  // length, not the 8869 bytes of the stored file.
  EXPECT_EQ(header_of(part, "Content-Range"), "bytes 0-9/" + std::to_string(made_bytes.size()));
}
