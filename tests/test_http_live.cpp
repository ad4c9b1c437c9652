// A live folder served by the HTTP server: its answers follow the folder, and pages
// hear of changes through the live-reload socket.
// ctest-label: threads
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "async_peer.h"
#include "http_fixture.h"
#include "tool/async/websocket_connection.h"
#include "tool/http/http.h"
#include "tool/live_folder.h"
#include "tool/url.h"

using namespace vrx_fixture;
using async_test::run_until;
using http_fixture::body_of;
using http_fixture::header_of;
using http_fixture::parse;

namespace {

tool::http::response get(const tool::http::server& web, const std::string& path, const std::string& extra = "") {
  return web.answer(parse("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"));
}

struct listener : tool::async::websocket_connection {
  std::vector<std::string> texts;
  bool connected = false, closed = false;
  void on_connect() override { connected = true; }
  void on_text(tool::slice<char16_t> text) override { texts.push_back(tool::string(text).c_str()); }
  void on_close() override { closed = true; }
};

}  // namespace

// The same lookup as for an archive; the tags follow the bytes, so an edited file is
// sent again and an untouched one still answers 304.
TEST(HttpLive, AnswersFollowTheFolder) {
  const fs::path dir = scratch("http-live");
  write_file(dir / "css/site.css", "p{color:red}");
  write_file(dir / "index.html", "<p>hi</p>");
  tool::live_options options;
  options.settle_ms = 1;
  tool::live_folder live(view(wide(dir.string())), options);
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", std::make_shared<tool::http::archive_mount>([&live] { return live.archive(); }));

  const tool::http::response css = get(web, "/CSS/Site.css"), page = get(web, "/");
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(body_of(css), "p{color:red}");
  EXPECT_EQ(body_of(page), "<p>hi</p>");
  const std::string css_tag = header_of(css, "ETag"), page_tag = header_of(page, "ETag");

  write_file(dir / "css/site.css", "p{color:blue}");
  write_file(dir / "new.txt", "new");
  // Two writes: the first may be packed before the second is made.
  ASSERT_TRUE(run_until([&] {
    return body_of(get(web, "/css/site.css")) == "p{color:blue}" && get(web, "/new.txt").status == 200;
  }));
  const tool::http::response edited = get(web, "/css/site.css", "If-None-Match: " + css_tag + "\r\n");
  EXPECT_EQ(edited.status, 200);
  EXPECT_NE(header_of(edited, "ETag"), css_tag);
  EXPECT_EQ(get(web, "/", "If-None-Match: " + page_tag + "\r\n").status, 304);
  EXPECT_EQ(body_of(get(web, "/new.txt")), "new");
  // What the answer for the old bytes holds stays whole after the swap.
  EXPECT_EQ(body_of(css), "p{color:red}");

  fs::remove(dir / "new.txt");
  ASSERT_TRUE(run_until([&] { return get(web, "/new.txt").status == 404; }));
}

// The script is served under the server's own prefix, and a page's socket is told the
// URL paths of what changed.
TEST(HttpLive, PagesAreToldWhatChanged) {
  const fs::path dir = scratch("http-live-reload");
  write_file(dir / "css/site.css", "p{color:red}");
  write_file(dir / "index.html", "<p>hi</p>");
  tool::live_options options;
  options.settle_ms = 1;
  tool::live_folder live(view(wide(dir.string())), options);
  tool::http::server web{http_fixture::server_options()};
  web.mount("/", std::make_shared<tool::http::archive_mount>([&live] { return live.archive(); }));
  tool::http::live_reload reload(web, live, "/");
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening(); }));

  const tool::http::response script = get(web, tool::http::live_reload::script_path);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(header_of(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(body_of(script).find("/.treebake/live"), std::string::npos);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const tool::http::response refused =
        web.answer(parse(std::string(method) + " /.treebake/live.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(header_of(refused, "Allow"), "GET, HEAD") << method;
  }

  tool::handle<listener> page = new listener;
  const std::string url = "ws://127.0.0.1:" + std::to_string(web.port()) + tool::http::live_reload::socket_path;
  ASSERT_TRUE(page->open(url.c_str()));
  ASSERT_TRUE(run_until([&] { return page->connected && reload.pages() == 1; }));

  // A message is answered with the run and the count of changes told so far; the
  // script carries both as they were when it was served.
  ASSERT_TRUE(page->send_text(tool::slice<char>("run?")));
  ASSERT_TRUE(run_until([&] { return !page->texts.empty(); }));
  EXPECT_EQ(page->texts[0], "{\"run\":\"" + reload.run() + "\",\"swaps\":0}");
  EXPECT_NE(body_of(script).find("const run = \"" + reload.run() + "\";\n  let swaps = 0;"), std::string::npos);

  write_file(dir / "css/site.css", "p{color:blue}");
  ASSERT_TRUE(run_until([&] { return page->texts.size() == 2; }));
  EXPECT_EQ(page->texts[1], "{\"changed\":[\"/css/site.css\"]}");
  ASSERT_TRUE(page->send_text(tool::slice<char>("run?")));
  ASSERT_TRUE(run_until([&] { return page->texts.size() == 3; }));
  EXPECT_EQ(page->texts[2], "{\"run\":\"" + reload.run() + "\",\"swaps\":1}");
  EXPECT_NE(body_of(get(web, tool::http::live_reload::script_path)).find("let swaps = 1;"), std::string::npos);

  // A page's messages are short: 4 KB is answered, more fails its socket with 1009.
  const std::string most(4096, 'm'), more(4097, 'm');
  ASSERT_TRUE(page->send_text(tool::slice<char>(most.data(), most.size())));
  ASSERT_TRUE(run_until([&] { return page->texts.size() == 4; }));
  ASSERT_TRUE(page->send_text(tool::slice<char>(more.data(), more.size())));
  ASSERT_TRUE(run_until([&] { return page->closed; }));
  EXPECT_EQ(page->close_code, 1009);
  ASSERT_TRUE(run_until([&] { return reload.pages() == 0; }));
}

// Every run has an identity of its own, so that a page finds out that the server
// restarted even when the count of changes starts over at the same number.
TEST(HttpLive, EachRunHasItsOwnIdentity) {
  const fs::path dir = scratch("http-live-runs");
  write_file(dir / "index.html", "<p>hi</p>");
  tool::live_folder live(view(wide(dir.string())));
  tool::http::server web{http_fixture::server_options()};
  std::set<std::string> runs;
  for (int i = 0; i < 4; ++i) {
    tool::http::live_reload reload(web, live, "/");
    EXPECT_EQ(reload.run().size(), 16u);
    runs.insert(reload.run());
  }
  EXPECT_EQ(runs.size(), 4u);
}

// Names go out as escaped URL paths, which the script decodes as it decodes the page's
// own: a name holding "%" or any other character reaches the page whole.
TEST(HttpLive, MessagesCarryEscapedPaths) {
  tool::array<tool::ustring> names;
  for (const char* name : {"100%.css", "a b é.css", "d/\"q\"\\#?.js", "x\ny.png", "ok-._~(1).css"})
    names.push(tool::ustring(name));
  EXPECT_EQ(tool::http::live_reload::message("/app", names),
            "{\"changed\":[\"/app/100%25.css\",\"/app/a%20b%20%C3%A9.css\",\"/app/d/%22q%22%5C%23%3F.js\","
            "\"/app/x%0Ay.png\",\"/app/ok-._~(1).css\"]}");
  // Each path decodes to its name.
  for (uint64_t i = 0; i < names.length(); ++i) {
    const std::string path = tool::url::escape_file_path(names[int(i)].chars()).c_str();
    EXPECT_EQ(tool::string(tool::url::unescape(tool::slice<char>(path.data(), path.size())).chars()),
              tool::string(names[int(i)].chars()));
  }
}

// The pages of the folder's mount carry the script's tag unless the owner says not to.
TEST(HttpLive, PagesGetTheScriptUnlessTurnedOff) {
  const fs::path dir = scratch("http-live-inject");
  write_file(dir / "index.html", "<head></head><p>hi</p>");
  tool::live_folder live(view(wide(dir.string())));
  for (const bool inject : {true, false}) {
    tool::http::server web{http_fixture::server_options()};
    web.mount("/", std::make_shared<tool::http::archive_mount>([&live] { return live.archive(); }));
    tool::http::live_reload_options options;
    options.inject = inject;
    tool::http::live_reload reload(web, live, "/", options);
    const std::string page = body_of(get(web, "/"));
    EXPECT_EQ(page, inject ? "<head>" + std::string(tool::http::live_reload::script_tag) + "</head><p>hi</p>"
                           : "<head></head><p>hi</p>");
  }
}
