// What a built web app needs of the archive mount beyond files: the cache policy of
// content-hashed names, header rules, and the fallback for client-side routes. Each
// decision as a table on its stage, then answers of a mount, without a socket.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "tool/http/stages.h"

using namespace http_fixture;
using tool::http::response;

namespace {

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
      {"photo-2024-01-15.jpg", false},
      {"a1b2c3d4e5/index.js", false},             // a hashed folder: the name decides
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::http::stages::has_content_hash(c.name), c.hashed) << c.name;
}

// A built app as bundlers lay it out: a page, hashed assets, an asset without a hash.
struct app_site {
  std::shared_ptr<std::vector<unsigned char>> bytes;
  std::shared_ptr<const tool::vrx> archive;
  explicit app_site(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto root = vrx_fixture::scratch(name);
    vrx_fixture::write_file(root / "index.html", "<!DOCTYPE html><script type=module src=/assets/index-BxY7k2Qd.js></script>");
    vrx_fixture::write_file(root / "assets/index-BxY7k2Qd.js", "import './dep-a1B2c3D4.js';");
    vrx_fixture::write_file(root / "assets/dep-a1B2c3D4.js", "export {};");
    vrx_fixture::write_file(root / "assets/index-BxY7k2Qd.js.map", "{}");
    vrx_fixture::write_file(root / "page-a1b2c3d4.html", "<p>hashed page</p>");
    vrx_fixture::write_file(root / "favicon.ico", "ICO");
    for (const auto& [file, text] : extra) vrx_fixture::write_file(root / file, text);
    vrx_fixture::packed p = vrx_fixture::pack(root.string());
    bytes = std::make_shared<std::vector<unsigned char>>(std::move(p.bytes));
    auto keep = bytes;
    archive = std::shared_ptr<const tool::vrx>(new tool::vrx(tool::slice<unsigned char>(bytes->data(), bytes->size())),
                                               [keep](const tool::vrx* a) { delete a; });
  }
};

constexpr const char* immutable = "public, max-age=31536000, immutable";

TEST(cache_policy, hashed_names_are_kept_for_good_unless_live) {
  app_site app("cache_policy");
  auto mount = std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(app.archive));
  tool::http::server web;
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
  auto ask = [&](const char* target, const std::string& extra) {
    return web.answer(parse(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost" + extra + "\r\n\r\n"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const response a = ask(c.target, c.extra);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header_of(a, "Cache-Control"), c.cache_control);
  }
  const std::string tag = header_of(ask("/assets/index-BxY7k2Qd.js", ""), "ETag");
  const response revalidated = ask("/assets/index-BxY7k2Qd.js", "\r\nIf-None-Match: " + tag);
  EXPECT_EQ(revalidated.status, 304);
  EXPECT_EQ(header_of(revalidated, "Cache-Control"), immutable);

  mount->cache_control = "no-store";  // the mount's own setting stays the default
  EXPECT_EQ(header_of(ask("/favicon.ico", ""), "Cache-Control"), "no-store");
  mount->live = true;  // a live folder changes under the same names
  EXPECT_EQ(header_of(ask("/assets/index-BxY7k2Qd.js", ""), "Cache-Control"), "no-store");
}

}  // namespace
