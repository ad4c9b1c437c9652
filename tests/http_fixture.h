// An archive of a small web site for the HTTP tests, requests made from raw text
// through the real request reader, and the options every test server starts from.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tool/http/http.h"
#include "vrx_fixture.h"

namespace http_fixture {

// The options a test's server starts from: the defaults, on the threads
// TREEBAKE_TEST_SERVER_THREADS names (1 when unset). tests/CMakeLists.txt runs every
// program that makes its servers from these once as it is and once on 4 threads.
inline tool::http::server_options server_options() {
  tool::http::server_options o;
  if (const char* text = std::getenv("TREEBAKE_TEST_SERVER_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*text && !*end && n >= 1 && n <= 1024)
      o.threads = unsigned(n);
    else
      ADD_FAILURE() << "TREEBAKE_TEST_SERVER_THREADS=" << text << " is not a thread count (1 to 1024)";
  }
  return o;
}

// index.html, a script with both pre-compressed variants, a style sheet with only a
// gzip one, an image, a folder with its index and one without, a file whose name is
// an entry index's form.
struct site {
  std::string script = std::string(4000, 'x') + "console.log('hi');";
  std::shared_ptr<std::vector<unsigned char>> bytes;
  std::shared_ptr<const tool::vrx> archive;

  explicit site(const std::string& name = "site") {
    auto root = vrx_fixture::scratch(name);
    vrx_fixture::write_file(root / "index.html", "<!DOCTYPE html><title>t</title>");
    vrx_fixture::write_file(root / "js/app.js", script);
    vrx_fixture::write_file(root / "js/app.js.gz", "GZIP-BYTES");
    vrx_fixture::write_file(root / "js/app.js.br", "BROTLI-BYTES");
    vrx_fixture::write_file(root / "css/Site.CSS", "body{color:red}");
    vrx_fixture::write_file(root / "css/site.css.gz", "GZ-CSS");
    vrx_fixture::write_file(root / "img/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789");
    vrx_fixture::write_file(root / "docs/index.html", "<p>docs</p>");
    vrx_fixture::write_file(root / "empty/readme", "no index here");
    vrx_fixture::write_file(root / "data.unknownext", "??");
    vrx_fixture::write_file(root / "#1", "a file called #1");
    vrx_fixture::packed p = vrx_fixture::pack(root.string());
    bytes = std::make_shared<std::vector<unsigned char>>(std::move(p.bytes));
    auto keep = bytes;
    archive = std::shared_ptr<const tool::vrx>(
        new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
        [keep](const tool::vrx* a) { delete a; });
  }
};

// The request the reader makes of text (a whole head, and a body the policy takes);
// fails the test when it refuses.
inline tool::http::request parse(const std::string& text, tool::http::body_policy bodies = {}) {
  tool::http::request_reader reader({}, std::move(bodies));
  auto got = reader.feed(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  EXPECT_EQ(int(got.what), int(tool::http::request_reader::outcome::request)) << text;
  return reader.taken();
}

inline std::string body_of(const tool::http::response& r) { return vrx_fixture::as_string(r.bytes()); }
inline std::string header_of(const tool::http::response& r, const char* name) {
  const std::string* v = r.header(name);
  return v ? *v : "";
}

}  // namespace http_fixture
