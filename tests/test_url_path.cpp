#include <gtest/gtest.h>

#include <string>

#include "tool/url.h"

using tool::string;
using tool::url;

namespace {

std::string s(const string& t) { return std::string(t.c_str(), t.length()); }

}  // namespace

TEST(UrlPath, Normalize) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c/", "/a/c/"}, {"a//b", "a/b"},   {"../x", "x"},     {"/..", "/"},
      {"", ""},                  {"/", "/"},        {"//", "/"},       {"/a/../", "/"},
      {"a/b/../../..", ""},      {"./", ""},        {"a/", "a/"},      {"/a/b/c/../../d", "/a/d"},
      {"/.../x", "/.../x"},      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& c : cases) {
    url u;
    u.filename = c.in;
    u.normalize_path();
    EXPECT_EQ(s(u.filename), c.out) << c.in;
  }
}

TEST(UrlPath, AbsoluteAgainstAHierarchicalBase) {
  url base("http://host/dir/page.html?q#f");
  struct {
    const char* relative;
    const char* composed;
  } cases[] = {
      {"img/x.png", "http://host/dir/img/x.png"},
      {"../up.css", "http://host/up.css"},
      {"../../../up.css", "http://host/up.css"},
      {"/root.js", "http://host/root.js"},
      {"./a/./b/../c", "http://host/dir/a/c"},
      {"", "http://host/dir/"},
      {"?only=query", "http://host/dir/?only=query"},
      {"#frag", "http://host/dir/#frag"},
      {"http:x.html", "http://host/dir/x.html"},
      // A URL with its own scheme and host is left alone; another scheme too.
      {"https://other/x", "https://other/x"},
      {"ftp:x", "ftp:x"},
      // A network-path reference keeps its own host and takes only the scheme.
      {"//cdn.example.com/lib/../x.js", "http://cdn.example.com/x.js"},
      {"//cdn.example.com:8080/x.js", "http://cdn.example.com:8080/x.js"},
  };
  for (const auto& c : cases) {
    url u(c.relative);
    u.absolute(base);
    EXPECT_EQ(s(u.compose()), c.composed) << c.relative;
  }
  url img("img/x.png");
  img.absolute(base);
  EXPECT_EQ(s(img.filename), "/dir/img/x.png");
  EXPECT_EQ(s(img.hostname), "host");
  EXPECT_EQ(s(img.protocol), "http");
  EXPECT_EQ(img.port, 80);
}

TEST(UrlPath, AbsoluteAgainstOtherBases) {
  // Without "//" the base lends only its scheme.
  url mail("x@y");
  mail.absolute(url("mailto:a@b"));
  EXPECT_EQ(s(mail.protocol), "mailto");
  EXPECT_FALSE(mail.has_slashes);
  EXPECT_EQ(s(mail.filename), "x@y");

  url file("b.txt");
  file.absolute(url("file:///c:/dir/a.txt"));
  EXPECT_EQ(s(file.compose()), "file:///c:/dir/b.txt");

  // A base that has slashes but no authority ("//" and nothing else) lends no path.
  url bare("x");
  bare.absolute(url("gopher://"));
  EXPECT_EQ(s(bare.protocol), "gopher");
  EXPECT_EQ(s(bare.filename), "x");
}

TEST(UrlPath, CommonPath) {
  struct {
    const char* a;
    const char* b;
    int length;
  } cases[] = {
      {"/A/b/c", "/a/B/d", 4}, {"/a/b", "/a/b", 4},   {"/a/b/c", "/a/b", 4}, {"/a/b", "/a/b/c", 4},
      {"/ab", "/a", 0},        {"", "/a", 0},         {"/a", "", 0},         {"/a/bc", "/a/bd", 2},
      {"x", "y", 0},           {"a\\b\\c", "a\\b\\d", 3}, {"/", "/", 1},     {"/a/", "/a/b", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::common_path(c.a, c.b), c.length) << c.a << " " << c.b;
}

TEST(UrlPath, Relpath) {
  struct {
    const char* path;
    const char* base;
    const char* out;
  } cases[] = {
      {"/x/y/f.txt", "/x/z/g.txt", "../y/f.txt"},
      {"/x/y/f.txt", "/x/g.txt", "y/f.txt"},
      {"/x/y", "/x/y", "."},
      {"a/b", "c/d", "a/b"},
      // A base ending in "/" is a folder to climb out of.
      {"/x/y/f.txt", "/x/z/", "../y/f.txt"},
      {"/x/y/f.txt", "/x/y/", "f.txt"},
      {"/x/y", "/x/y/", "."},
      {"/x/a/b/c/f.txt", "/x/a/d/e/g.txt", "../../b/c/f.txt"},
      {"/x/y/", "/x/g.txt", "y"},
      {"/X/Y/f.txt", "/x/y/g.txt", "f.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(tool::relpath(c.path, c.base)), c.out) << c.path << " " << c.base;
}

TEST(UrlPath, Relative) {
  url base("http://host/dir/page.html");
  struct {
    const char* target;
    const char* out;
  } cases[] = {
      {"http://host/dir/img/x.png", "img/x.png"},
      {"http://host/other/x.png?a=1#b", "/other/x.png?a=1#b"},
      {"http://host/dir/page.html?q=1#top", "?q=1#top"},
      {"http://host/dir/page.html", ""},
      {"http://HOST:80/dir/x.html", "x.html"},
      // Other hosts, ports or schemes give the target's own text.
      {"http://elsewhere/dir/x", "http://elsewhere/dir/x"},
      {"http://host:81/dir/x", "http://host:81/dir/x"},
      {"https://host/dir/x", "https://host/dir/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(base.relative(url(c.target))), c.out) << c.target;

  EXPECT_EQ(s(url("http://h/a/dir/page.html").relative(url("http://h/a/other/x"))), "../other/x");
  EXPECT_EQ(s(url("http://h/a/dir/").relative(url("http://h/a/other/x"))), "../other/x");
  EXPECT_EQ(s(url("http://h/a/dir/").relative(url("http://h/a/dir/x/"))), "x");

  // No common folder.
  EXPECT_EQ(s(url("http://host/a").relative(url("http://host/"))), "");
  EXPECT_EQ(s(url("http://host/a").relative(url("http://host/b/c"))), "/b/c");
  EXPECT_EQ(s(url("x/y").relative(url("z/w"))), "z/w");
}

TEST(UrlPath, Abspath) {
  EXPECT_EQ(s(tool::abspath("http://host/dir/page.html", "../a b.png")), "http://host/a b.png");
  EXPECT_EQ(s(tool::abspath("https://h/a/", "b/./c?x#y")), "https://h/a/b/c?x#y");
  EXPECT_EQ(s(tool::abspath("http://h/a", "ftp://g/z")), "ftp://g/z");
  EXPECT_EQ(s(tool::abspath("", "")), "");
}
