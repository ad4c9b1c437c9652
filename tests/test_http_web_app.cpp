// What a built web app needs of the archive mount beyond files: the cache policy of
// content-hashed names, header rules, and the fallback for client-side routes. Each
// decision as a table on its stage, then answers of a mount, without a socket.
#include <gtest/gtest.h>

#include <ostream>

#include "http_fixture.h"
#include "tool/http/stages.h"

namespace tool::http {
// Lives in the type's own namespace so that argument-dependent lookup finds it when a test
// compares whole vectors of rules. The three strings compare exactly, letter case included, so an
// expected rule must spell the header name as the reader leaves it: "Link", not "link".
bool operator==(const header_rule& a, const header_rule& b) {
  return a.pattern == b.pattern && a.name == b.name && a.value == b.value;
}
void PrintTo(const header_rule& r, std::ostream* os) { *os << r.pattern << " " << r.name << ": " << r.value; }
}  // namespace tool::http

using namespace http_fixture;
using tool::http::response;

namespace {

// The rows pin down a tail of at least eight characters, joined to a name by "-" or ".", just
// before the last extension, with both a letter and a digit in it. In "index-D_7ZC-mI.css" the
// hash is "D_7ZC-mI", so looking no further back than the last "-" would find "mI" and miss it. In
// "index-BxY7k2Qd.js.map" the part before the last extension is "js", which is too short.
TEST(content_hash, the_names_bundlers_write) {
  const struct {
    const char* name;
    bool hashed;
  } cases[] = {
      {"assets/index-BxY7k2Qd.js", true},         // Vite, Rollup: [name]-[hash]
      {"assets/index-D_7ZC-mI.css", true},        // base64url hashes hold "-" and "_"
      {"assets/vendor--abc12de.js", true},        // ... even as their first character
      {"main.3b4f9c2a1d8e7f6a5b4c.js", true},     // webpack: [name].[contenthash]
      {"123.3b4f9c2a.js", true},                  // webpack chunk: [id].[contenthash]
      {"chunk-3HNNAPEF.js", true},                // esbuild: [name]-[hash]
      {"index.4f5c1b2a.js", true},                // Parcel
      {"logo.a1b2c3d4.svg", true},                // any type of asset
      {"INDEX-BXY7K2QD.JS", true},
      {"assets/index-HNNAPEFQ.js", false},        // no digit: could be a word
      {"assets/index-12345678.js", false},        // no letter: could be a date or a version
      {"index-BxY7k2Q.js", false},                // 7 characters
      {"BxY7k2Qd.js", false},                     // a hash with no name before it
      {"-BxY7k2Qd.js", false},
      {"index-BxY7k2Qd", false},                  // no extension
      {"index-BxY7k2Qd.", false},
      {"index-BxY7k2Qd.js.map", false},           // the hash is not before the extension
      {"main.073c9b0a.chunk.js", false},
      {"index_BxY7k2Qd.js", false},               // "_" does not join a hash
      {"index-BxY7+2Qd.js", false},               // nor is "+" in one
      {"roboto-v30-latin-regular.woff2", false},  // words, though the whole tail has a digit
      {"jquery-3.7.1.min.js", false},
      {"favicon-32x32.png", false},
      {"icon-1024x1024.png", true},               // looks hashed to the rule: a header rule sets it back
      {"photo-2024-01-15.jpg", false},
      {"a1b2c3d4e5/index.js", false},             // a hashed folder: the name decides
      {"", false},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the name in the
  // message tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(tool::http::stages::has_content_hash(c.name), c.hashed) << c.name;
}

// A built app as bundlers lay it out: a page, hashed assets, an asset without a hash.
struct app_site {
  // The packed archive itself. The vrx below is built on a slice of this buffer, so the buffer
  // must live as long as the archive does.
  std::shared_ptr<std::vector<unsigned char>> bytes;
  std::shared_ptr<const tool::vrx> archive;
  // Writes the files into a scratch folder called name, packs that folder and opens the result
  // from memory. A test that needs two sites at once gives them different names, as rules_site and
  // rules_broken do. The pairs in extra are a path within the site and the file's text.
  explicit app_site(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto root = vrx_fixture::scratch(name);
    vrx_fixture::write_file(root / "index.html", "<!DOCTYPE html><script type=module src=/assets/index-BxY7k2Qd.js></script>");
    vrx_fixture::write_file(root / "assets/index-BxY7k2Qd.js", "import './dep-a1B2c3D4.js';");
    vrx_fixture::write_file(root / "assets/dep-a1B2c3D4.js", "export {};");
    // The hash stands before ".js", not before the last extension ".map", so this file must be
    // answered with the default policy although its name holds a hash.
    vrx_fixture::write_file(root / "assets/index-BxY7k2Qd.js.map", "{}");
    // The hash is well formed, eight characters with letters and digits, so it is being HTML that
    // keeps this page from the immutable policy.
    vrx_fixture::write_file(root / "page-a1b2c3d4.html", "<p>hashed page</p>");
    vrx_fixture::write_file(root / "favicon.ico", "ICO");
    for (const auto& [file, text] : extra) vrx_fixture::write_file(root / file, text);
    vrx_fixture::packed p = vrx_fixture::pack(root.string());
    // Held through a shared pointer, so the buffer's address stays the same when the app_site is
    // copied or moved and the slice taken from it stays valid.
    bytes = std::make_shared<std::vector<unsigned char>>(std::move(p.bytes));
    auto keep = bytes;
    // The deleter captures its own reference to the buffer. Whoever still holds the archive, such
    // as a mount, thus keeps the bytes too, even after the app_site is gone; they are released
    // after the vrx has been deleted.
    archive = std::shared_ptr<const tool::vrx>(new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
                                               [keep](const tool::vrx* a) { delete a; });
  }
};

// 31536000 seconds are 365 days. A browser that honours immutable does not ask again within that
// time, which is right only when changed content gets a new name.
constexpr const char* immutable = "public, max-age=31536000, immutable";

// The requests go straight to web.answer, so the server is never started. The rows also show that
// names are looked up without regard to case ("/Assets/DEP-A1B2C3D4.JS" finds dep-a1B2c3D4.js),
// that a 206 carries the same policy as a 200, and that a 404 gets no Cache-Control even where the
// missing name looks hashed.
TEST(cache_policy, hashed_names_are_kept_for_good_unless_live) {
  app_site app("cache_policy");
  // The test keeps this pointer after handing it to the server, because it changes the mount's
  // settings further down and expects the next answer to follow them.
  auto mount = std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(app.archive));
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", mount);
  const struct {
    const char* target;
    std::string extra;
    int status;
    const char* cache_control;
  } cases[] = {
      {"/assets/index-BxY7k2Qd.js", "", 200, immutable},
      {"/Assets/DEP-A1B2C3D4.JS", "", 200, immutable},
      {"/assets/index-BxY7k2Qd.js.map", "", 200, "no-cache"},
      {"/page-a1b2c3d4.html", "", 200, "no-cache"},  // HTML always revalidates
      {"/", "", 200, "no-cache"},
      {"/index.html", "", 200, "no-cache"},
      {"/favicon.ico", "", 200, "no-cache"},
      {"/assets/index-BxY7k2Qd.js", "\r\nRange: bytes=0-3", 206, immutable},
      {"/assets/missing-BxY7k2Qd.js", "", 404, ""},
  };
  // The Host line is left open, so extra must begin with its own line break and must not end with
  // one. "\r\nRange: bytes=0-3" becomes a second field, and an empty extra leaves Host alone
  // before the blank line.
  auto ask = [&](const char* target, const std::string& extra) {
    return web.answer(parse(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost" + extra + "\r\n\r\n"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const response a = ask(c.target, c.extra);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header_of(a, "Cache-Control"), c.cache_control);
  }
  // The tag is taken from a real answer, so the test does not depend on how tags are made. The 304
  // must repeat the policy, since a client refreshes its stored headers from it.
  const std::string tag = header_of(ask("/assets/index-BxY7k2Qd.js", ""), "ETag");
  const response revalidated = ask("/assets/index-BxY7k2Qd.js", "\r\nIf-None-Match: " + tag);
  EXPECT_EQ(revalidated.status, 304);
  EXPECT_EQ(header_of(revalidated, "Cache-Control"), immutable);

  // The favicon has no hash in its name, so it shows the mount's setting directly.
  mount->cache_control = "no-store";  // the mount's own setting stays the default
  EXPECT_EQ(header_of(ask("/favicon.ico", ""), "Cache-Control"), "no-store");
  // Set after cache_control was changed on purpose: the hashed asset now answers "no-store", which
  // shows that a live mount falls back to its own setting and not to a fixed "no-cache".
  mount->live = true;  // a live folder changes under the same names
  EXPECT_EQ(header_of(ask("/assets/index-BxY7k2Qd.js", ""), "Cache-Control"), "no-store");
}

// One row for either rule reader. A row is meant to succeed exactly when problem is empty; a
// refused row leaves rules at its empty default.
struct parse_case {
  const char* what;
  std::string text;
  const char* problem;  // "" when the text reads
  std::vector<tool::http::header_rule> rules = {};
};


TEST(headers_file, lines_read_or_refused_with_their_number) {
  const parse_case cases[] = {
      {"the form static hosts read",
       "\xEF\xBB\xBF# isolation for threads\r\n/*\r\n  Cross-Origin-Opener-Policy: same-origin\r\n"
       "\tCross-Origin-Embedder-Policy:require-corp  \r\n\r\n  # a comment among fields\n/sw.js\n  "
       "Service-Worker-Allowed: /\n",
       "",
       {{"/*", "Cross-Origin-Opener-Policy", "same-origin"},
        {"/*", "Cross-Origin-Embedder-Policy", "require-corp"},
        {"/sw.js", "Service-Worker-Allowed", "/"}}},
      {"a name twice under one pattern: both values", "/*\n  Link: </a.css>\n  link: </b.js>\n/x\n  Link: </c>\n", "",
       {{"/*", "Link", "</a.css>, </b.js>"}, {"/x", "Link", "</c>"}}},
      {"values keep # and colons", "/*\n  Content-Security-Policy: default-src 'self' https://a.test/#x\n", "",
       {{"/*", "Content-Security-Policy", "default-src 'self' https://a.test/#x"}}},
      {"empty", "", ""},
      {"comments only", "# nothing\n   \n", ""},
      {"a field before any pattern", "# x\n  X-A: b\n", "line 2: a header line needs a path pattern line above it"},
      {"a field not indented", "/*\nX-Frame-Options: DENY\n",
       "line 2: X-Frame-Options: DENY is not a path pattern (one begins with / or *)"},
      {"a pattern without fields", "/a\n/b\n  X-A: b\n", "line 1: the path pattern /a has no header lines below it"},
      {"... at the end", "/a\n  X-A: b\n\n/b\n", "line 4: the path pattern /b has no header lines below it"},
      {"no colon", "/a\n  just text\n", "line 2: 'just text' is no header line (Name: value)"},
      {"not a name", "/a\n  Bad Name: x\n", "line 2: 'Bad Name' is not a header name"},
      {"framing refused", "/a\n  X-A: b\n  content-length: 5\n",
       "line 3: Content-Length is the server's own header: no rule sets it"},
      {"no value", "/a\n  X-A:  \n", "line 2: X-A has no value"},
      {"control character", "/a\n  X-A: a\x01b\n", "line 2: the value of X-A holds a control character"},
      {"a line break inside a value cannot be", "/a\n  X-A: a\rb\n", "line 2: the value of X-A holds a control character"},
      {"space in a pattern", "/a b\n  X-A: b\n",
       "line 1: the path pattern /a b holds a space or a control character (? stands for one)"},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.what);
    // One rule is there beforehand, to show that the reader appends and does not replace. It
    // matters most in the "framing refused" row, where a good X-A line precedes the bad third
    // line: that rule must not be left behind in the vector.
    std::vector<tool::http::header_rule> rules = {{"/kept", "X-Before", "1"}};
    std::string problem;
    // !*c.problem is true for an empty string, so the reader must return true exactly in the rows
    // that expect no message.
    EXPECT_EQ(tool::http::read_headers_file(c.text, rules, problem), !*c.problem);
    EXPECT_EQ(problem, c.problem);
    std::vector<tool::http::header_rule> want = {{"/kept", "X-Before", "1"}};
    want.insert(want.end(), c.rules.begin(), c.rules.end());
    EXPECT_EQ(rules, want);  // appended, or nothing added at all
  }
}

// A single rule on one line: white space, a space or a tab, ends the pattern, and the first colon
// after it ends the name. Blanks around the whole are dropped, while those inside "public,
// max-age=60" stay. The messages are those of the file reader without a line number. In "X-A: b"
// the first word "X-A:" is taken for the pattern and refused as one.
TEST(header_option, one_rule_or_why_not) {
  const parse_case cases[] = {
      {"a rule", "  /assets/* Cache-Control: public, max-age=60 ", "", {{"/assets/*", "Cache-Control", "public, max-age=60"}}},
      {"star first", "*.wasm\tX-A:b", "", {{"*.wasm", "X-A", "b"}}},
      {"pattern only", "/*", "a rule is PATTERN Name: value"},
      {"no pattern", "X-A: b", "X-A: is not a path pattern (one begins with / or *)"},
      {"relative pattern", "assets/* X-A: b", "assets/* is not a path pattern (one begins with / or *)"},
      {"framing", "/* Transfer-Encoding: chunked", "Transfer-Encoding is the server's own header: no rule sets it"},
      {"encoding", "/* content-encoding: br", "Content-Encoding is the server's own header: no rule sets it"},
      {"no value", "/* X-A:", "X-A has no value"},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.what);
    tool::http::header_rule rule;
    std::string problem;
    EXPECT_EQ(tool::http::read_header_rule(c.text, rule, problem), !*c.problem);
    EXPECT_EQ(problem, c.problem);
    // After a refusal just the result and the message are checked; what the rule then holds is
    // left open.
    if (!c.rules.empty()) {
      EXPECT_EQ(rule, c.rules[0]);
    }
  }
}

TEST(header_rules, matched_against_every_spelling_of_a_path) {
  // The order is part of the test. "/ASSETS/App.JS" matches both X-Js rules and must end with
  // "asset", the value of the later one.
  const tool::http::header_rules rules({
      {"/*", "X-All", "1"},
      {"/assets/*", "X-Asset", "1"},
      {"/*.js", "X-Js", "any"},
      {"/assets/*.js", "X-Js", "asset"},  // later wins
      {"/index.html", "X-Page", "1"},
      {"/docs/", "X-Docs", "folder"},
      {"/Ünï/*", "X-Wide", "1"},
      {"/*.css", "Vary", "Origin"},
      {"/assets/*", "Cache-Control", "max-age=60"},
      {"/*", "X-Content-Type-Options", "sniff"},  // every answer says nosniff
  });
  const struct {
    const char* url;
    const char* file;
    // When true, a rule's Cache-Control is passed over and the answer keeps its own, while the
    // other fields of the same pattern still apply: "/assets/a.png" stays "no-cache" but gets
    // X-Asset.
    bool keep_cache_control;
    std::vector<std::pair<std::string, std::string>> fields;  // "" value: absent
  } cases[] = {
      {"/ASSETS/App.JS", "", false,
       {{"X-All", "1"}, {"X-Asset", "1"}, {"X-Js", "asset"}, {"Cache-Control", "max-age=60"}, {"X-Page", ""}}},
      {"/lib.js", "", false, {{"X-Js", "any"}, {"X-Asset", ""}, {"Cache-Control", "no-cache"}}},
      {"/x/../assets/a.png", "", false, {{"X-Asset", "1"}}},
      {"//assets/./a.png", "", false, {{"X-Asset", "1"}}},
      {"/assets/../a.png", "", false, {{"X-Asset", ""}, {"X-All", "1"}}},
      {"/../../assets/a.png", "", false, {{"X-Asset", "1"}}},
      {"/", "/index.html", false, {{"X-Page", "1"}}},          // the file answered counts too
      {"/INDEX.HTML", "", false, {{"X-Page", "1"}}},
      {"/settings/profile", "/index.html", false, {{"X-Page", "1"}}},
      {"/docs/", "/docs/index.html", false, {{"X-Docs", "folder"}}},
      {"/docs/.", "", false, {{"X-Docs", "folder"}}},
      {"/docs", "", false, {{"X-Docs", ""}}},
      {"/üNÏ/x", "", false, {{"X-Wide", "1"}}},
      {"/a.css", "", false, {{"Vary", "Accept-Encoding, Origin"}}},  // added to the answer's own
      {"/assets/a.png", "", true, {{"Cache-Control", "no-cache"}, {"X-Asset", "1"}}},
      {"/a.png", "", false, {{"X-Content-Type-Options", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    response a;
    // The answer starts with two fields of its own, to show the two ways a rule meets them: a Vary
    // value is added to what is there, giving "Accept-Encoding, Origin", whereas Cache-Control is
    // replaced.
    a.set_header("Vary", "Accept-Encoding");
    a.set_header("Cache-Control", "no-cache");
    rules.apply(c.url, c.file, a, c.keep_cache_control);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(header_of(a, name.c_str()), value) << name;
    size_t vary = 0;
    // Each comparison adds 0 or 1. The count must be 1 in rows without a matching Vary rule as
    // well, since the answer brought one itself.
    for (const auto& h : a.headers) vary += h.first == "Vary";
    EXPECT_EQ(vary, 1u);  // replaced, never repeated
  }
}

// A mount's rules: the archive's _headers first, then the mount's own, on 200, 206
// and 304 answers; _headers itself is never served, and is read anew with each snapshot.
TEST(header_rules, from_the_archive_and_the_mount) {
  app_site app("rules_site", {{"_headers", "/*\n  X-Frame-Options: DENY\n  Cross-Origin-Opener-Policy: same-origin\n"
                                           "/assets/*\n  Cache-Control: public, max-age=60\n"}});
  // The first field is good and the second is refused. The file counts as a whole, so its
  // X-Frame-Options must not appear either.
  app_site broken("rules_broken", {{"_headers", "/*\n  X-Frame-Options: DENY\n  Content-Length: 3\n"}});
  std::shared_ptr<const tool::vrx> current = app.archive;
  // The mount asks this function for its archive, and the function reads current by reference, so
  // assigning current below swaps the archive under a running mount. current is declared before
  // the mount and the server and therefore outlives both.
  auto mount = std::make_shared<tool::http::archive_mount>([&] { return current; });
  mount->rules = tool::http::header_rules({{"/index.html", "X-Frame-Options", "SAMEORIGIN"}});
  std::vector<std::string> problems;
  mount->on_bad_headers = [&](const std::string& p) { problems.push_back(p); };
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", mount);
  auto ask = [&](const std::string& target, const std::string& extra = "") {
    return web.answer(parse("GET " + target + " HTTP/1.1\r\nHost: localhost" + extra + "\r\n\r\n"));
  };
  // Needed before the table is built, since the 304 row carries this tag in its request.
  const std::string tag = header_of(ask("/favicon.ico"), "ETag");
  const struct {
    std::string target, extra;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"/favicon.ico", "", 200, {{"X-Frame-Options", "DENY"}, {"Cross-Origin-Opener-Policy", "same-origin"}}},
      {"/favicon.ico", "\r\nIf-None-Match: " + tag, 304, {{"X-Frame-Options", "DENY"}}},
      {"/favicon.ico", "\r\nRange: bytes=0-0", 206, {{"X-Frame-Options", "DENY"}}},
      {"/favicon.ico", "\r\nRange: bytes=9-", 416, {{"X-Frame-Options", ""}}},
      {"/assets/index-BxY7k2Qd.js", "", 200, {{"Cache-Control", "public, max-age=60"}}},  // rules over the policy
      {"/", "", 200, {{"X-Frame-Options", "SAMEORIGIN"}}},  // the mount's rules come later
      {"/missing.js", "", 404, {{"X-Frame-Options", ""}}},
      {"/_headers", "", 404, {}},
      {"/_HEADERS", "", 404, {}},
  };
  // The favicon holds the three bytes "ICO": "bytes=0-0" is its first byte and gives a 206 with
  // the rules on it, while "bytes=9-" starts past the end and gives a 416 without them, as the 404
  // answers are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + c.extra);
    const response a = ask(c.target, c.extra);
    EXPECT_EQ(a.status, c.status);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(header_of(a, name.c_str()), value) << name;
  }
  EXPECT_EQ(mount->headers_problem(), "");

  // The archive's rule gave this asset "public, max-age=60" in the table above. Live mode drops
  // that one field; the DENY on the favicon shows that the other rules go on applying.
  mount->live = true;  // a live folder keeps no-cache whatever the rules say
  EXPECT_EQ(header_of(ask("/assets/index-BxY7k2Qd.js"), "Cache-Control"), "no-cache");
  EXPECT_EQ(header_of(ask("/favicon.ico"), "X-Frame-Options"), "DENY");

  current = broken.archive;  // an edit breaks the file: said once, its rules are off
  EXPECT_EQ(header_of(ask("/favicon.ico"), "X-Frame-Options"), "");
  EXPECT_EQ(ask("/_headers").status, 404);
  // The mount puts the file's name before the reader's own message, which begins with the line
  // number.
  EXPECT_EQ(mount->headers_problem(), "_headers line 3: Content-Length is the server's own header: no rule sets it");
  // Two requests were answered from the broken archive and one message was recorded: the callback
  // is told per snapshot, not per request.
  EXPECT_EQ(problems, std::vector<std::string>{mount->headers_problem()});
  // Going back to a good archive must both restore the rules and clear the recorded problem,
  // without a new mount.
  current = app.archive;  // and mended
  EXPECT_EQ(header_of(ask("/favicon.ico"), "X-Frame-Options"), "DENY");
  EXPECT_EQ(mount->headers_problem(), "");
}

TEST(fallback, only_navigations_to_routes) {
  // Starts with a line break and ends without one, so it can follow a request line directly. It
  // speaks for a navigation in each field, so in the "assets/app.js" and "about.html" rows the
  // file name alone causes the refusal.
  const std::string chromium_page = "\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nAccept: text/html,*/*;q=0.8";
  const struct {
    const char* what;
    std::string head;  // request line and fields
    // The path without its leading slash, passed beside the request: the root is "", and a folder
    // keeps its closing slash.
    const char* path;
    bool route;
  } cases[] = {
      {"a page's navigation", "GET /settings/profile HTTP/1.1" + chromium_page, "settings/profile", true},
      {"HEAD too", "HEAD /about HTTP/1.1\r\nSec-Fetch-Mode: navigate", "about", true},
      {"a folder's path", "GET /settings/ HTTP/1.1\r\nSec-Fetch-Mode: navigate", "settings/", true},
      {"the root", "GET / HTTP/1.1\r\nSec-Fetch-Mode: navigate", "", true},
      {"a dot file is no extension", "GET /.well-known HTTP/1.1\r\nSec-Fetch-Mode: navigate", ".well-known", true},
      {"dots in a folder do not count", "GET /v1.2/notes HTTP/1.1\r\nSec-Fetch-Mode: navigate", "v1.2/notes", true},
      {"a file name", "GET /assets/app.js HTTP/1.1" + chromium_page, "assets/app.js", false},
      {"a page's name", "GET /about.html HTTP/1.1" + chromium_page, "about.html", false},
      {"a script", "GET /app HTTP/1.1\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\nAccept: */*", "app",
       false},
      {"a module script", "GET /app HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nAccept: */*", "app", false},
      {"fetch() asking for HTML is still no navigation",
       "GET /partial HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nAccept: text/html", "partial", false},
      {"POST", "POST /about HTTP/1.1\r\nSec-Fetch-Mode: navigate", "about", false},
      {"without Sec-Fetch: Accept decides", "GET /about HTTP/1.1\r\nAccept: text/html,application/xhtml+xml", "about",
       true},
      {"... in any case, with parameters", "GET /about HTTP/1.1\r\nAccept: TEXT/HTML;level=1;q=0.5", "about", true},
      {"... over several fields", "GET /about HTTP/1.1\r\nAccept: image/png\r\nAccept: text/html", "about", true},
      {"... refused by q=0", "GET /about HTTP/1.1\r\nAccept: text/html;q=0, */*", "about", false},
      {"... or not named", "GET /about HTTP/1.1\r\nAccept: */*", "about", false},
      {"... or absent", "GET /about HTTP/1.1", "about", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool::http::stages::takes_fallback(parse(c.head + "\r\nHost: localhost\r\n\r\n"), c.path), c.route);
  }
}

// The fallback in a mount: the app's page for routes, files and folders first,
// 404 for anything else, and the page's own rules on it.
TEST(fallback, answers_routes_with_the_page) {
  // docs/index.html makes "docs" a real folder, whose redirect and page must win over the
  // fallback. The rule names /index.html, so its field on a route's answer proves that rules
  // follow the file sent and not just the URL asked for.
  app_site app("fallback_site", {{"docs/index.html", "<p>docs</p>"},
                                 {"_headers", "/index.html\n  Content-Security-Policy: default-src 'self'\n"}});
  auto mount = std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(app.archive));
  mount->fallback = "index.html";
  tool::http::server web{http_fixture::server_options()};
  // Mounted below "/app" so that the prefix has to be taken off: the pattern "/index.html" matches
  // although the requests say "/app/...", and "/other" never reaches this mount.
  web.mount("/app", mount);
  // A request counts as a navigation unless extra says otherwise. Passing "" gives a plain
  // request, which is how "/app/_headers" is shown to be a 404 once the fallback does not step in.
  auto ask = [&](const std::string& line, const std::string& extra = "\r\nSec-Fetch-Mode: navigate") {
    return web.answer(parse(line + " HTTP/1.1\r\nHost: localhost" + extra + "\r\n\r\n"));
  };
  // Body and tag of the page asked for by name, as the measure for the routes. The same tag on a
  // route lets a client revalidate it with a 304. The rows hold page.c_str(), so page must stay
  // alive and unchanged while the table is in use.
  const std::string page = body_of(ask("GET /app/index.html"));
  const std::string page_tag = header_of(ask("GET /app/index.html"), "ETag");
  const struct {
    std::string line, extra;
    int status;
    const char* body;  // null: not checked
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"GET /app/settings/profile", "\r\nSec-Fetch-Mode: navigate", 200, page.c_str(),
       {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-cache"}, {"ETag", page_tag},
        {"Content-Security-Policy", "default-src 'self'"}}},
      {"GET /app/Settings", "\r\nAccept: text/html", 200, page.c_str(), {}},
      {"HEAD /app/about", "\r\nSec-Fetch-Mode: navigate", 200, nullptr, {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET /app/about", "\r\nSec-Fetch-Mode: navigate\r\nIf-None-Match: " + page_tag, 304, "",
       {{"Content-Security-Policy", "default-src 'self'"}}},
      {"GET /app/_headers", "\r\nSec-Fetch-Mode: navigate", 200, page.c_str(), {}},  // as if absent
      {"GET /app/_headers", "", 404, nullptr, {}},
      {"GET /app/favicon.ico", "\r\nSec-Fetch-Mode: navigate", 200, "ICO", {}},  // files win
      {"GET /app/docs", "\r\nSec-Fetch-Mode: navigate", 301, nullptr, {{"Location", "/app/docs/"}}},  // and redirects
      {"GET /app/docs/", "\r\nSec-Fetch-Mode: navigate", 200, "<p>docs</p>", {}},
      {"GET /app/assets/gone-a1B2c3D4.js", "\r\nSec-Fetch-Mode: navigate", 404, nullptr,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Security-Policy", ""}}},
      {"GET /app/assets/gone", "\r\nSec-Fetch-Mode: cors", 404, nullptr, {}},
      {"GET /app/about", "\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script", 404, nullptr, {}},
      {"POST /app/about", "\r\nSec-Fetch-Mode: navigate", 405, nullptr, {}},
      {"GET /other", "\r\nSec-Fetch-Mode: navigate", 404, nullptr, {}},  // outside the mount
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + c.extra);
    const response a = ask(c.line, c.extra);
    EXPECT_EQ(a.status, c.status);
    // Null skips the body check, whereas "" demands an empty body, as the 304 row does.
    if (c.body) {
      EXPECT_EQ(body_of(a), c.body);
    }
    for (const auto& [name, value] : c.fields) EXPECT_EQ(header_of(a, name.c_str()), value) << name;
  }
  mount->fallback = "missing.html";  // a page the archive lacks: routes stay 404
  EXPECT_EQ(ask("GET /app/about").status, 404);
  // An empty name turns the fallback off, so the route is a plain missing path again.
  mount->fallback.clear();
  EXPECT_EQ(ask("GET /app/about").status, 404);
}

}  // namespace
