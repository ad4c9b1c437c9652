// The live-reload client's tag added to HTML pages as they are sent: where it goes, and
// that the length, tag, 304 and ranges of such an answer are those of the bytes sent.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "tool/http/stages.h"

using namespace http_fixture;
using tool::http::response;

namespace {

const tool::http::archive_mount::page_insert tag{"<S>", "live.js"};

std::shared_ptr<const tool::vrx> pages_archive(std::shared_ptr<std::vector<unsigned char>>& keep) {
  auto root = vrx_fixture::scratch("insert");
  vrx_fixture::write_file(root / "index.html", "<html><head><title>t</title></head><body>hi</body></html>");
  vrx_fixture::write_file(root / "index.html.gz", "GZIP-BYTES");
  vrx_fixture::write_file(root / "has.html", "<head><script src=\"/.treebake/live.js\"></script></head>");
  vrx_fixture::write_file(root / "site.css", "body{color:red}</head>");
  vrx_fixture::write_file(root / "app/index.html", "<p>app</p>");
  vrx_fixture::packed p = vrx_fixture::pack(root.string());
  keep = std::make_shared<std::vector<unsigned char>>(std::move(p.bytes));
  return std::make_shared<const tool::vrx>(tool::slice<unsigned char>(keep->data(), keep->size()));
}

}  // namespace

TEST(HttpInsert, GoesBeforeTheHeadsEndElseTheBodysElseAtTheEnd) {
  const struct {
    const char* page;
    const char* sent;
  } cases[] = {
      {"<html><head><title>t</title></head><body></body></html>",
       "<html><head><title>t</title><S></head><body></body></html>"},
      {"<HTML><HEAD></HEAD ><BODY></BODY>", "<HTML><HEAD><S></HEAD ><BODY></BODY>"},
      {"<header>h</header><p>x</p></Body>", "<header>h</header><p>x</p><S></Body>"},
      {"<p>no end tags", "<p>no end tags<S>"},
      {"", "<S>"},
      {"</head></body></head>", "<S></head></body></head>"},
  };
  for (const auto& c : cases) {
    std::string page = c.page;
    page.insert(tool::http::stages::insert_point(page), "<S>");
    EXPECT_EQ(page, c.sent) << c.page;
  }
  EXPECT_FALSE(tool::http::stages::wants_insert("<script src=\"/.treebake/live.js\">", ".treebake/live.js"));
  EXPECT_TRUE(tool::http::stages::wants_insert("<script src=\"/app.js\">", ".treebake/live.js"));
  // The tag is of the bytes sent: another than the page's, the same each time.
  const std::string a = tool::http::stages::inserted_etag("\"abc\"", "<S>");
  EXPECT_NE(a, "\"abc\"");
  EXPECT_EQ(a, tool::http::stages::inserted_etag("\"abc\"", "<S>"));
  EXPECT_NE(a, tool::http::stages::inserted_etag("\"abc\"", "<T>"));
  EXPECT_EQ(a.front(), '"');
  EXPECT_EQ(a.back(), '"');
}

TEST(HttpInsert, AnswersAreOfTheBytesSent) {
  std::shared_ptr<std::vector<unsigned char>> keep;
  auto archive = pages_archive(keep);
  tool::http::pipeline plain, live;
  plain.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(archive)));
  live.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(archive)));
  live.insert_into_pages("/", tag);
  auto ask = [](const tool::http::pipeline& p, const std::string& path, const std::string& extra = "") {
    return p.answer(parse("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n"));
  };
  const std::string sent = "<html><head><title>t</title><S></head><body>hi</body></html>";

  // Archive mode: the page as stored, its gzip variant when asked for.
  const response stored = ask(plain, "/", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(body_of(stored), "GZIP-BYTES");
  const std::string stored_tag = header_of(ask(plain, "/"), "ETag");

  // Live: the page with the text, never a variant, with a tag and length of its own.
  const response page = ask(live, "/", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(body_of(page), sent);
  EXPECT_EQ(header_of(page, "Content-Encoding"), "");
  EXPECT_EQ(header_of(page, "Vary"), "");
  const std::string tag_sent = header_of(page, "ETag");
  EXPECT_NE(tag_sent, stored_tag);
  EXPECT_NE(tool::http::write_head(page, "Sun, 06 Nov 1994 08:49:37 GMT", true)
                .find("Content-Length: " + std::to_string(sent.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(body_of(ask(live, "/index.html")), sent);

  // Validators and ranges: of the bytes sent.
  EXPECT_EQ(ask(live, "/", "If-None-Match: " + tag_sent + "\r\n").status, 304);
  EXPECT_EQ(ask(live, "/", "If-None-Match: " + stored_tag + "\r\n").status, 200);
  const response part = ask(live, "/", "Range: bytes=20-33\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(body_of(part), sent.substr(20, 14));
  EXPECT_EQ(header_of(part, "Content-Range"), "bytes 20-33/" + std::to_string(sent.size()));
  EXPECT_EQ(ask(live, "/", "Range: bytes=20-33\r\nIf-Range: " + tag_sent + "\r\n").status, 206);
  EXPECT_EQ(ask(live, "/", "Range: bytes=20-33\r\nIf-Range: " + stored_tag + "\r\n").status, 200);
  EXPECT_EQ(header_of(ask(live, "/", "Range: bytes=999-\r\n"), "Content-Range"), "bytes */" + std::to_string(sent.size()));

  // A page that names the script already, and what is not HTML, go out as stored.
  for (const char* path : {"/has.html", "/site.css"}) {
    EXPECT_EQ(body_of(ask(live, path)), body_of(ask(plain, path))) << path;
    EXPECT_EQ(header_of(ask(live, path), "ETag"), header_of(ask(plain, path), "ETag")) << path;
  }
  // Only pages under the prefix get it.
  tool::http::pipeline app;
  app.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(archive)));
  app.insert_into_pages("/app", tag);
  EXPECT_EQ(body_of(ask(app, "/app/")), "<p>app</p><S>");
  EXPECT_EQ(body_of(ask(app, "/")), body_of(ask(plain, "/")));
}
