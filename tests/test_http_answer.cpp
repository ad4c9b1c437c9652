// Answers of the HTTP server's routes and archive mounts, from requests read by the
// real request reader, without a socket: statuses and the fields each case depends on.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "tool/media_type.h"

using namespace http_fixture;
using tool::http::response;

namespace {

// One row of the table below. A row that stops after fields leaves body null, and an empty fields
// list means that only the status matters.
struct answer_case {
  const char* what;
  // Later fields are joined on with a leading line break, so the text must not end in one; ask()
  // adds the break that ends the last line and the empty line after it.
  std::string head;  // request line and fields, without the final empty line
  int status;
  std::vector<std::pair<std::string, std::string>> fields;  // "" value: must be absent
  const char* body = nullptr;                               // null: not checked
};

// googletest builds a new fixture object for each TEST_F, so a route that one test adds to web
// does not reach the others. web is declared after files and is therefore destroyed before it.
class served : public testing::Test {
 protected:
  site files{"answer"};
  tool::http::server web{http_fixture::server_options()};
  void SetUp() override {
    // The archive takes the whole path space and is registered before /api, yet requests below
    // /api must still reach the handler: the longer prefix decides, not the order of registration.
    web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
    web.handle("/api", [](const tool::http::request& r) {
      response a;
      a.set_header("Content-Type", "text/plain");
      // Echoes what the handler was given, so a row can check it in one string: /api/x%20y?q=1
      // must come back as "api GET /api/x y ? q=1", with the path decoded and the query without
      // its question mark.
      a.set_body("api " + r.method + " " + r.path + " ? " + r.query);
      return a;
    });
  }
  response ask(const std::string& head) { return web.answer(parse(head + "\r\n\r\n")); }
  // extra goes directly behind the Host value, so it has to begin with its own line break, as in
  // "\r\nAccept-Encoding: gzip".
  std::string etag(const std::string& path, const std::string& extra = "") {
    return header_of(ask("GET " + path + " HTTP/1.1\r\nHost: localhost" + extra), "ETag");
  }
};

// The tags are fetched from the server first because several rows send them back in If-None-Match
// or If-Range. Every row then goes through the same loop, and the HEAD flag, which a row cannot
// express, is checked at the end.
TEST_F(served, table_of_answers) {
  // Begins with a line break so that it can follow the request line directly. The port is part of
  // the value, so these rows also show that a port does not spoil the host check.
  const std::string host = "\r\nHost: 127.0.0.1:8080";
  const std::string js_tag = etag("/js/app.js");
  const std::string gz_tag = etag("/js/app.js", "\r\nAccept-Encoding: gzip");
  // Stops the test here if the tag is malformed, since the conditional rows would otherwise fail
  // for a misleading reason. The 34 characters include the two quotes of an HTTP entity tag, which
  // is why a row can write W/ directly before it.
  ASSERT_EQ(js_tag.size(), 34u);
  EXPECT_NE(js_tag, gz_tag);  // each variant has its own tag
  // Ranges count from zero and include both ends. The logo has 18 bytes, so 2-5 gives four bytes,
  // -3 gives 15-17, and 18- starts one past the last byte and gets 416. With an encoded variant
  // the range counts encoded bytes: 0-5 of the 12 in BROTLI-BYTES is BROTLI. The redirect for
  // //docs must name /docs/, because a browser reads a Location that starts with two slashes as
  // another host. %23 decodes to #, so /%231 asks for a file named #1.
  const answer_case cases[] = {
      {"root gives index.html", "GET / HTTP/1.1" + host, 200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-cache"},
        {"Cross-Origin-Resource-Policy", "same-origin"}},
       "<!DOCTYPE html><title>t</title>"},
      {"any case, dot segments", "GET /JS/./x/../APP.JS HTTP/1.1" + host, 200,
       {{"Content-Type", "text/javascript; charset=utf-8"}, {"Vary", "Accept-Encoding"}, {"Content-Encoding", ""}}},
      {"escapes decoded", "GET /c%73s/site.css HTTP/1.1" + host, 200, {{"Content-Type", "text/css; charset=utf-8"}}},
      {"dot-dot cannot leave", "GET /../../../../index.html HTTP/1.1" + host, 404, {}},
      {"escaped dot-dot neither", "GET /%2e%2e/%2E%2E/index.html HTTP/1.1" + host, 404, {}},
      {"folder index", "GET /docs/ HTTP/1.1" + host, 200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>docs</p>"},
      {"folder redirect keeps query", "GET /Docs?x=1 HTTP/1.1" + host, 301, {{"Location", "/Docs/?x=1"}}},
      {"no redirect to another site", "GET //docs HTTP/1.1" + host, 301, {{"Location", "/docs/"}}},
      {"nor through a backslash", "GET /%5C/docs HTTP/1.1" + host, 404, {}},
      {"folder without index", "GET /empty/ HTTP/1.1" + host, 404, {}},
      {"a file is no folder", "GET /index.html/ HTTP/1.1" + host, 404, {}},
      {"missing", "GET /nothing.txt HTTP/1.1" + host, 404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Cross-Origin-Resource-Policy", "same-origin"}}},
      {"a name, never an entry number", "GET /%231 HTTP/1.1" + host, 200, {}, "a file called #1"},
      {"nor the first entry", "GET /%230 HTTP/1.1" + host, 404, {}},
      {"image type", "GET /img/logo.png HTTP/1.1" + host, 200, {{"Content-Type", "image/png"}, {"Vary", ""}}},
      {"unknown type", "GET /data.unknownext HTTP/1.1" + host, 200, {{"Content-Type", "application/octet-stream"}}},
      {"HEAD like GET", "HEAD /img/logo.png HTTP/1.1" + host, 200, {{"Content-Type", "image/png"}}},
      {"POST refused", "POST /index.html HTTP/1.1" + host, 405, {{"Allow", "GET, HEAD"}}},
      {"DELETE refused", "DELETE / HTTP/1.1" + host, 405, {{"Allow", "GET, HEAD"}}},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example", 421, {}},
      {"foreign host with our port", "GET / HTTP/1.1\r\nHost: attacker.test:8080", 421, {}},
      {"localhost any port", "GET / HTTP/1.1\r\nHost: LOCALHOST:1234", 200, {}},
      {"no host in 1.1", "GET / HTTP/1.1", 400, {}},
      {"absolute form: its host is checked", "GET http://evil.example/ HTTP/1.1" + host, 421, {}},
      {"absolute form: Host ignored", "GET http://LocalHost:9/docs/ HTTP/1.1\r\nHost: evil.example", 200, {},
       "<p>docs</p>"},
      {"script of another site's page", "GET /js/app.js HTTP/1.1" + host +
       "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script", 403, {}},
      {"image of another site's page", "GET /img/logo.png HTTP/1.1" + host +
       "\r\nSec-Fetch-Site: Cross-Site\r\nSec-Fetch-Mode: No-Cors", 403, {}},
      {"link followed from another site", "GET / HTTP/1.1" + host +
       "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate", 200, {}},
      {"script of a page of the same site", "GET /js/app.js HTTP/1.1" + host +
       "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors", 200, {}},
      {"no host in 1.0", "GET / HTTP/1.0", 200, {}},
      {"brotli preferred", "GET /js/app.js HTTP/1.1" + host + "\r\nAccept-Encoding: gzip, deflate, br", 200,
       {{"Content-Encoding", "br"}, {"Content-Type", "text/javascript; charset=utf-8"}, {"Vary", "Accept-Encoding"}},
       "BROTLI-BYTES"},
      {"q-values", "GET /js/app.js HTTP/1.1" + host + "\r\nAccept-Encoding: br;q=0.5, gzip;q=0.9", 200,
       {{"Content-Encoding", "gzip"}}, "GZIP-BYTES"},
      {"q=0 refuses", "GET /js/app.js HTTP/1.1" + host + "\r\nAccept-Encoding: br;q=0, gzip;q=0", 200,
       {{"Content-Encoding", ""}}},
      {"star", "GET /css/site.css HTTP/1.1" + host + "\r\nAccept-Encoding: *", 200,
       {{"Content-Encoding", "gzip"}, {"Content-Type", "text/css; charset=utf-8"}}, "GZ-CSS"},
      {"variant asked for by name", "GET /js/app.js.gz HTTP/1.1" + host, 200,
       {{"Content-Type", "application/gzip"}, {"Content-Encoding", ""}}},
      {"304 on the tag", "GET /js/app.js HTTP/1.1" + host + "\r\nIf-None-Match: " + js_tag, 304,
       {{"ETag", js_tag}, {"Vary", "Accept-Encoding"}}, ""},
      {"304 from a list, weak", "GET /js/app.js HTTP/1.1" + host + "\r\nIf-None-Match: \"a\", W/" + js_tag, 304, {}},
      {"304 on star", "GET /js/app.js HTTP/1.1" + host + "\r\nIf-None-Match: *", 304, {}},
      {"other tag: 200", "GET /js/app.js HTTP/1.1" + host + "\r\nIf-None-Match: \"0000\"", 200, {}},
      {"variant tag is not the original's",
       "GET /js/app.js HTTP/1.1" + host + "\r\nAccept-Encoding: gzip\r\nIf-None-Match: " + js_tag, 200, {}},
      {"range", "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=2-5", 206,
       {{"Content-Range", "bytes 2-5/18"}}, "NG\r\n"},
      {"suffix range", "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=-3", 206,
       {{"Content-Range", "bytes 15-17/18"}}, "789"},
      {"open range", "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=16-", 206,
       {{"Content-Range", "bytes 16-17/18"}}, "89"},
      {"range past the end", "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=18-", 416,
       {{"Content-Range", "bytes */18"}}},
      {"several ranges: whole", "GET /img/logo.png HTTP/1.1" + host + "\r\nRange: bytes=0-1,4-5", 200,
       {{"Content-Range", ""}}},
      {"range of the variant", "GET /js/app.js HTTP/1.1" + host + "\r\nAccept-Encoding: br\r\nRange: bytes=0-5", 206,
       {{"Content-Range", "bytes 0-5/12"}, {"Content-Encoding", "br"}}, "BROTLI"},
      {"If-Range with the tag", "GET /js/app.js HTTP/1.1" + host + "\r\nRange: bytes=0-0\r\nIf-Range: " + js_tag, 206,
       {}, "x"},
      {"If-Range with another", "GET /js/app.js HTTP/1.1" + host + "\r\nRange: bytes=0-0\r\nIf-Range: \"old\"", 200,
       {}},
      {"owner handler", "GET /api/x%20y?q=1 HTTP/1.1" + host, 200, {}, "api GET /api/x y ? q=1"},
      {"owner handler for HEAD", "HEAD /api HTTP/1.1" + host, 200, {}},
      {"prefix is a segment", "GET /apiary HTTP/1.1" + host, 404, {}},
  };
  // The checks are EXPECTs, so one bad row does not hide the rows after it, and the trace puts the
  // row's name into each failure message.
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    const response a = ask(c.head);
    EXPECT_EQ(a.status, c.status);
    // One comparison serves both kinds of expectation, because header_of gives an empty string for
    // a field that is absent.
    for (const auto& [name, value] : c.fields) EXPECT_EQ(header_of(a, name.c_str()), value) << name;
    // Null and "" differ here: the row for 304 on the tag passes "" and so demands an empty body,
    // while a null body skips the check.
    if (c.body) {
      EXPECT_EQ(body_of(a), c.body);
    }
  }
  // Asked once of the archive mount and once of a handler, since the two build their responses in
  // different places and both must end up marked as HEAD.
  EXPECT_TRUE(ask("HEAD /index.html HTTP/1.1" + host).head_only);
  EXPECT_TRUE(ask("HEAD /api HTTP/1.1" + host).head_only);
}

// Checks the step after answer(): turning a response into the bytes of the head. The date and the
// keep-alive choice are arguments, so the expected text is fixed and does not depend on the clock.
TEST_F(served, head_written_with_server_fields) {
  const response a = ask("GET /img/logo.png HTTP/1.1\r\nHost: localhost");
  const std::string head = tool::http::write_head(a, "Sun, 06 Nov 1994 08:49:37 GMT", true);
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // Each line is searched for with the breaks on both sides, so only a complete field matches: a
  // length of 180 or a longer field name ending in the same words would not pass.
  for (const char* line : {"\r\nContent-Length: 18\r\n", "\r\nX-Content-Type-Options: nosniff\r\n",
                           "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "\r\nConnection: keep-alive\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line;
  // Without the empty line at the end a client would take the start of the body for more fields.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  // Built by hand with nothing but a status. A 304 has no body, and a Content-Length of 0 would
  // wrongly describe the size of the file the client already holds.
  response not_modified;
  not_modified.status = 304;
  EXPECT_EQ(tool::http::write_head(not_modified, "d", false).find("Content-Length"), std::string::npos);
}

// The prefix is taken off before the archive is searched, so /app/img/logo.png finds img/logo.png.
// The bare /app is redirected to /app/, so that relative links in the index page resolve below the
// mount. With nothing mounted at "/", paths outside the prefix get 404, and so does /apple,
// because a prefix matches whole segments only.
TEST_F(served, mount_at_a_prefix) {
  tool::http::server other{http_fixture::server_options()};
  other.mount("/app", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
  auto ask_other = [&](const std::string& target) {
    return other.answer(parse("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  };
  EXPECT_EQ(ask_other("/app/img/logo.png").status, 200);
  EXPECT_EQ(ask_other("/app/").status, 200);
  EXPECT_EQ(ask_other("/app").status, 301);
  EXPECT_EQ(header_of(ask_other("/app"), "Location"), "/app/");
  EXPECT_EQ(ask_other("/img/logo.png").status, 404);
  EXPECT_EQ(ask_other("/apple").status, 404);
}

// Three sources of accepted names are covered: the listening address, the owner's list and
// localhost. Ports and letter case are ignored in all of this.
TEST_F(served, allowed_hosts_and_listening_address) {
  tool::http::server_options o = http_fixture::server_options();
  o.host = "127.0.0.2";
  o.allowed_hosts = {"app.internal"};
  tool::http::server named(o);
  named.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
  for (const char* host : {"127.0.0.2", "127.0.0.2:99", "App.Internal", "localhost", "localhost:5"})
    EXPECT_EQ(named.answer(parse(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n")).status, 200) << host;
  for (const char* host : {"127.0.0.1", "app.internal.evil", "[::1]", ""})
    EXPECT_NE(named.answer(parse(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n")).status, 200) << host;
}

// An owner who serves other sites on purpose lets their pages load: no 403, and the
// resource policy it chose (none when empty).
TEST_F(served, cross_site_loads_when_the_owner_allows_them) {
  // The request is of the kind that gets 403 in the table above, so a 200 here comes from the
  // option. In the second round the empty policy has to leave the field out.
  for (const char* policy : {"cross-origin", ""}) {
    tool::http::server_options o = http_fixture::server_options();
    o.allow_cross_site_loads = true;
    o.resource_policy = policy;
    tool::http::server open_web(o);
    open_web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(files.archive)));
    const response a = open_web.answer(parse(
        "GET /js/app.js HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n"));
    EXPECT_EQ(a.status, 200) << policy;
    EXPECT_EQ(header_of(a, "Cross-Origin-Resource-Policy"), policy);
  }
  // A route's own field wins over the server's.
  web.handle("/shared", [](const tool::http::request&) {
    response a = tool::http::status_response(200);
    // Differs on purpose from same-origin, which the table shows to be this server's own value, so
    // the test can tell which of the two was kept.
    a.set_header("Cross-Origin-Resource-Policy", "cross-origin");
    return a;
  });
  const response shared = ask("GET /shared HTTP/1.1\r\nHost: localhost");
  // Counts the fields because header_of returns a single value and would not reveal that the
  // server had added its own beside the route's.
  size_t policies = 0;
  for (const auto& field : shared.headers) policies += field.first == "Cross-Origin-Resource-Policy";
  EXPECT_EQ(policies, 1u);
  EXPECT_EQ(header_of(shared, "Cross-Origin-Resource-Policy"), "cross-origin");
}

// A source whose snapshot changes: answers follow it, tags change with the bytes, and
// an answer keeps its own snapshot alive after the source has let it go.
TEST(snapshot_source, answers_follow_the_current_snapshot) {
  // Held by pointer so that the test can destroy the whole site halfway through, while an answer
  // made from it is still in use.
  auto first = std::make_shared<site>("snapshot1");
  auto changed_root = vrx_fixture::scratch("snapshot2");
  vrx_fixture::write_file(changed_root / "index.html", "new page");
  vrx_fixture::packed p = vrx_fixture::pack(changed_root.string());
  // The reader is built on a slice, which is only a pointer and a length into this vector. The
  // deleter below captures the vector's shared pointer, so the bytes live at least until the
  // reader has been deleted.
  auto second_bytes = std::make_shared<std::vector<unsigned char>>(std::move(p.bytes));
  std::shared_ptr<const tool::vrx> second(
      new tool::vrx(tool::slice<unsigned char>(second_bytes->data(), second_bytes->size())),
      [second_bytes](const tool::vrx* a) { delete a; });

  // The source lambda captures this variable by reference, so it must outlive web; declaring it
  // first ensures that, as locals are destroyed in reverse order.
  std::shared_ptr<const tool::vrx> current = first->archive;
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", std::make_shared<tool::http::archive_mount>([&] { return current; }));
  // Parsed once and used for all three answers, so any difference between them comes from the
  // snapshot and not from the request.
  const auto get = tool::http::request(parse("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const response old_answer = web.answer(get);
  // Only replaces the source's pointer; first still owns the old archive until the reset on the
  // next line. After both steps, old_answer has to be what keeps the old bytes alive.
  current = second;
  first.reset();  // the source and the test let go of the first snapshot
  const response new_answer = web.answer(get);
  EXPECT_EQ(body_of(old_answer), "<!DOCTYPE html><title>t</title>");  // still readable
  EXPECT_EQ(body_of(new_answer), "new page");
  EXPECT_NE(header_of(old_answer, "ETag"), header_of(new_answer, "ETag"));
  // A source may have nothing to offer. That is reported as 503, a temporary state of the server,
  // and not as 404, which would say that the page does not exist.
  current = nullptr;
  EXPECT_EQ(web.answer(get).status, 503);
}

// The type depends on what follows the last dot of the last path segment, in any letter case:
// x.tar.gz counts as gz, while the dot in dir.d/noext belongs to a folder and does not count. No
// match gives an empty string, and the charset seen in the server's answers is not part of the
// result.
TEST(media_types, from_the_database) {
  EXPECT_EQ(tool::media_type_of("a/b/Page.HTML"), "text/html");
  EXPECT_EQ(tool::media_type_of("x.tar.gz"), "application/gzip");
  EXPECT_EQ(tool::media_type_of("font.woff2"), "font/woff2");
  EXPECT_EQ(tool::media_type_of("m.wasm"), "application/wasm");
  EXPECT_EQ(tool::media_type_of("app.js.map"), "application/json");  // the generator's own additions
  EXPECT_EQ(tool::media_type_of("lib.cjs"), "text/javascript");
  EXPECT_EQ(tool::media_type_of("noext"), "");
  EXPECT_EQ(tool::media_type_of("dir.d/noext"), "");
  EXPECT_EQ(tool::media_type_of("trailing."), "");
  // SVG is text although its type starts with image/, so the part before the slash is not enough
  // to decide.
  EXPECT_TRUE(tool::is_text_media_type("image/svg+xml"));
  EXPECT_FALSE(tool::is_text_media_type("image/png"));
}

}  // namespace
