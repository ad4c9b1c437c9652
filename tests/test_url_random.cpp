// Generated texts of URL-ish pieces through every operation: nothing may crash or read
// out of bounds (run it in the sanitizer build), and a few laws must hold throughout.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tool/url.h"
#include "tool/utf.h"

using tool::slice;
using tool::string;
using tool::url;
using tool::ustring;

namespace {

const char* const pieces[] = {
    "http", "HTTPS", "file", "home", "data:", "urn:", "url:", "ftp", "ws", "c:",
    "://",  ":",     "/",    "//",   "///",   "\\",   "@",    "[",   "]",  "[::1]",
    "%",    "%2",    "%2f",  "%2E",  "%zz",   "%%",   "%00",  "%C3%A9", "..", ".",
    "?",    "#",     "a",    "Z",    "0",     "99999999999", "+", " ", "~", "&=",
    "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xE2\x82", "x.y", "-", "*",
};

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> count(0, 14), pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(1, 255);
  std::string t;
  for (size_t n = count(rng); n > 0; --n) {
    if (rng() % 8 == 0) t += char(raw(rng));  // any byte but NUL
    else t += pieces[pick(rng)];
  }
  return t;
}

std::string s(const string& t) { return std::string(t.c_str(), t.length()); }

}  // namespace

TEST(UrlRandom, EveryOperationCopesWithGeneratedTexts) {
  std::mt19937 rng(20240607);
  const int rounds = 300000;
  for (int i = 0; i < rounds; ++i) {
    std::string a = random_text(rng), b = random_text(rng);
    SCOPED_TRACE(a + " | " + b);
    url u(a.c_str()), base(b.c_str());

    string whole = u.compose(false, false);
    url again(whole.c_str());
    (void)u.compose(true, true);
    (void)u.compose_host();
    (void)u.compose_object();
    (void)u.dir();
    (void)u.name();
    (void)u.ext();

    url normal = u;
    normal.normalize_path();
    string once = normal.filename;
    normal.normalize_path();
    ASSERT_EQ(s(normal.filename), s(once));

    url resolved = u;
    resolved.absolute(base);
    (void)resolved.compose();
    (void)base.relative(u);
    (void)tool::abspath(b.c_str(), a.c_str());

    string sa(a.c_str()), sb(b.c_str());
    int c = tool::common_path(sa, sb);
    ASSERT_GE(c, 0);
    ASSERT_LE(uint64_t(c), std::min(sa.length(), sb.length()));
    ASSERT_FALSE(tool::relpath(sa, sb).empty() && !sa.empty());

    // The decoder reads back what each escaper wrote, whatever the bytes.
    ustring decoded(slice<char>(a.data(), a.size()));
    ASSERT_TRUE(url::unescape(url::escape_param(sa.chars()).chars()) == decoded);
    ASSERT_TRUE(url::unescape(url::escape_file_path(sa.chars()).chars()) == decoded);
    string escaped = url::escape(decoded.chars());
    ASSERT_FALSE(url::need_escapement(ustring(escaped)));
    (void)url::unescape(sa.chars());
    (void)url::looks_like_encoded(sa);

    if (i % 64 == 0) {  // these reach the file system
      (void)url::file_url_to_path(sa);
      (void)url::file_url_to_path(ustring(sa));
      (void)url::path_to_file_url(decoded);
    }
  }
}
