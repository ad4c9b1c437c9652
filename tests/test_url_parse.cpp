#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tool/url.h"

using tool::string;
using tool::url;

namespace {

std::string s(const string& t) { return std::string(t.c_str(), t.length()); }

struct parsed {
  const char* text;
  const char* protocol;
  bool has_slashes;
  const char* hostname;
  int port;
  int dport;
  const char* filename;
  const char* params;
  const char* anchor;
};

const parsed parse_cases[] = {
    // Every scheme of the table, with its default port.
    {"HTTP://Host:8080/a/b.txt?x=1#top", "http", true, "host", 8080, 80, "/a/b.txt", "x=1", "top"},
    {"https://host", "https", true, "host", 443, 443, "/", "", ""},
    {"ftp://FTP.example.net/pub/", "ftp", true, "ftp.example.net", 21, 21, "/pub/", "", ""},
    {"gopher://host", "gopher", true, "host", 70, 70, "", "", ""},
    {"socks://proxy:1081", "socks", true, "proxy", 1081, 1080, "", "", ""},
    {"svn://repo/trunk", "svn", true, "repo", 3690, 3690, "/trunk", "", ""},
    {"data:text/plain,a?b#c", "data", false, "", -1, -1, "text/plain,a?b#c", "", ""},
    {"data://x?y", "data", false, "", -1, -1, "//x?y", "", ""},
    // Not in the table: no default port.
    {"ws://host:9000/x", "ws", true, "host", 9000, 0, "/x", "", ""},
    {"mailto:someone@example.com", "mailto", false, "", 0, 0, "someone@example.com", "", ""},
    // Bracketed IPv6 hosts.
    {"http://[::1]:81/", "http", true, "::1", 81, 80, "/", "", ""},
    {"http://[FE80::1%25eth0]/x", "http", true, "fe80::1%25eth0", 80, 80, "/x", "", ""},
    {"http://[::1", "http", true, "", 80, 80, "/", "", ""},
    // Ports that are not numbers fall back to the default; huge ones do not overflow.
    {"http://h:abc/", "http", true, "h", 80, 80, "/", "", ""},
    {"http://h:99999999999/", "http", true, "h", INT_MAX, 80, "/", "", ""},
    // Drive letters.
    {"c:\\dir\\a.txt", "file", false, "", 0, 0, "c:/dir/a.txt", "", ""},
    {"C:/a?b#c", "file", false, "", 0, 0, "C:/a?b", "", "c"},
    // file: with one to five slashes (and six).
    {"file:/x", "file", false, "", 0, 0, "/x", "", ""},
    {"file://host/x", "file", true, "", 0, 0, "host/x", "", ""},
    {"file:///c:/dir/a.txt", "file", true, "", 0, 0, "/c:/dir/a.txt", "", ""},
    {"file:////srv/x", "file", true, "", 0, 0, "//srv/x", "", ""},
    {"file://///srv/share/a", "file", true, "", 0, 0, "//srv/share/a", "", ""},
    {"file://////srv/x", "file", true, "", 0, 0, "////srv/x", "", ""},
    {"file:///a?b#c", "file", true, "", 0, 0, "/a?b", "", "c"},
    // urn: is taken whole; url: is only a prefix.
    {"urn:isbn:123", "urn", false, "", 0, 0, "isbn:123", "", ""},
    {"url:http://h/p", "http", true, "h", 80, 80, "/p", "", ""},
    // The query is cut off before the fragment.
    {"/a#b?c", "", false, "", 0, 0, "/a", "c", "b"},
    {"/a?b#c", "", false, "", 0, 0, "/a", "b", "c"},
    {"/a#b?c#d", "", false, "", 0, 0, "/a", "c#d", "b"},
    {"/a?", "", false, "", 0, 0, "/a", "", ""},
    // A query or fragment right after the host ends the authority.
    {"http://host?q=1", "http", true, "host", 80, 80, "/", "q=1", ""},
    {"https://host#top", "https", true, "host", 443, 443, "/", "", "top"},
    // No scheme.
    {"relative/page.html", "", false, "", 0, 0, "relative/page.html", "", ""},
    {"//cdn.example.com/x.js", "", true, "cdn.example.com", 0, 0, "/x.js", "", ""},
    {":x", "", false, "", 0, 0, "x", "", ""},
    {"", "", false, "", 0, 0, "", "", ""},
};

}  // namespace

TEST(UrlParse, SplitsIntoParts) {
  for (const parsed& c : parse_cases) {
    SCOPED_TRACE(c.text);
    url u(c.text);
    EXPECT_EQ(s(u.protocol), c.protocol);
    EXPECT_EQ(u.has_slashes, c.has_slashes);
    EXPECT_EQ(s(u.hostname), c.hostname);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.dport, c.dport);
    EXPECT_EQ(s(u.filename), c.filename);
    EXPECT_EQ(s(u.params), c.params);
    EXPECT_EQ(s(u.anchor), c.anchor);
  }
}

TEST(UrlParse, SourceKeepsTheTextWithForwardSlashes) {
  EXPECT_EQ(s(url("c:\\dir\\a.txt").src), "c:/dir/a.txt");
  EXPECT_EQ(s(url("url:http://h/p").src), "url:http://h/p");
  EXPECT_EQ(s(url(nullptr).src), "");
}

TEST(UrlParse, UserInformationIsDecodedAndNeverComposed) {
  url u("http://user:p%41ss@Host/x");
  EXPECT_EQ(s(u.username), "user");
  EXPECT_EQ(s(u.password), "pAss");
  EXPECT_EQ(s(u.hostname), "host");
  EXPECT_EQ(s(u.compose()), "http://host/x");

  url only_user("ftp://us%20er@h:2121/");
  EXPECT_EQ(s(only_user.username), "us er");
  EXPECT_EQ(s(only_user.password), "");
  EXPECT_EQ(only_user.port, 2121);

  url colon_in_password("http://a:b:c@h/");
  EXPECT_EQ(s(colon_in_password.username), "a");
  EXPECT_EQ(s(colon_in_password.password), "b:c");
}

TEST(UrlParse, ParseClearsWhatAnEarlierParseLeft) {
  url u("http://user:pw@host:81/a?b#c");
  u.spare1 = "x";
  u.parse("rel");
  EXPECT_EQ(s(u.protocol), "");
  EXPECT_EQ(s(u.hostname), "");
  EXPECT_EQ(s(u.username), "");
  EXPECT_EQ(s(u.password), "");
  EXPECT_EQ(s(u.spare1), "");
  EXPECT_EQ(s(u.params), "");
  EXPECT_EQ(s(u.anchor), "");
  EXPECT_EQ(u.port, 0);
  EXPECT_EQ(u.dport, 0);
  EXPECT_FALSE(u.has_slashes);
}

TEST(UrlCompose, WholeObjectAndHost) {
  struct {
    const char* text;
    const char* whole;
    const char* object_no_anchor;
    const char* host;
  } cases[] = {
      {"HTTP://Host:8080/a/b.txt?x=1#top", "http://host:8080/a/b.txt?x=1#top", "/a/b.txt?x=1", "http://host:8080"},
      {"https://host", "https://host/", "/", "https://host"},
      {"https://host:443/x", "https://host/x", "/x", "https://host"},
      {"ws://host:9000/x", "ws://host/x", "/x", "ws://host"},
      {"http://[::1]:81/", "http://[::1]:81/", "/", "http://[::1]:81"},
      {"file:///c:/dir/a.txt", "file:///c:/dir/a.txt", "/c:/dir/a.txt", "file://"},
      {"file://///srv/x", "file:////srv/x", "//srv/x", "file://"},
      {"c:\\dir\\a.txt", "file:c:/dir/a.txt", "c:/dir/a.txt", "file://"},
      {"/abs/path#f", "file:///abs/path#f", "/abs/path", "file://"},
      {"urn:isbn:123", "urn:isbn:123", "isbn:123", "urn:"},
      {"data:text/plain,a?b#c", "data:text/plain,a?b#c", "text/plain,a?b#c", "data:"},
      {"mailto:a@b", "mailto:a@b", "a@b", "mailto:"},
      // Without a path the host is still followed by "/".
      {"gopher://host", "gopher://host/", "", "gopher://host"},
      {"socks://proxy:9050", "socks://proxy:9050/", "", "socks://proxy:9050"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url u(c.text);
    EXPECT_EQ(s(u.compose(false, false)), c.whole);
    EXPECT_EQ(s(u.compose(true, true)), c.object_no_anchor);
    EXPECT_EQ(s(u.compose_host()), c.host);
  }
  EXPECT_EQ(s(url("http://h/a?q#f").compose(false, true)), "http://h/a?q");
  EXPECT_EQ(s(url("http://h/a?q#f").compose(true, false)), "/a?q#f");
  EXPECT_EQ(s(url("http://h/a?q#f").compose_object()), "/a?q");
}

TEST(UrlCompose, RealWorldUrlsSurviveARoundTrip) {
  const char* urls[] = {
      "https://www.example.com/",
      "https://en.example.org/wiki/Main_Page?action=edit&section=2#History",
      "http://example.com:8080/path/to/file.tar.gz",
      "ftp://ftp.example.net/pub/readme.txt",
      "https://example.com/search?q=a%20b&lang=en",
      "http://[2001:db8::7]:8443/api/v1/items?id=3",
      "file:///home/user/My%20Docs/a.txt",
      "file:///c:/Windows/win.ini",
      "mailto:someone@example.com",
      "urn:ietf:rfc:3986",
      "data:image/png;base64,iVBORw0KGgo=",
      "svn://svn.example.org/repo/trunk",
      "https://example.com/a/b/c/",
      "http://localhost:3000/index.html",
      "https://cdn.example.com/lib.js?v=1.2.3#x",
  };
  for (const char* text : urls) {
    url once(text);
    EXPECT_EQ(s(once.compose()), text);
    // Parsing what was composed gives the same parts again.
    url twice(once.compose().c_str());
    EXPECT_EQ(s(twice.hostname), s(once.hostname)) << text;
    EXPECT_EQ(twice.port, once.port) << text;
    EXPECT_EQ(s(twice.filename), s(once.filename)) << text;
  }
}

TEST(UrlParts, OfTheFilename) {
  struct {
    const char* filename;
    const char* dir;
    const char* name_ext;
    const char* name;
    const char* ext;
  } cases[] = {
      {"/docs/readme.txt", "/docs/", "readme.txt", "readme", "txt"},
      {"/a.txt", "", "a.txt", "a", "txt"},
      {".profile", "", ".profile", "", "profile"},
      {"/dir/archive.tar.gz", "/dir/", "archive.tar.gz", "archive.tar", "gz"},
      {"/dir/sub/", "/dir/sub/", "", "", ""},
      {"a/b.c/noext", "a/b.c/", "noext", "noext", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    url u;
    u.filename = c.filename;
    EXPECT_EQ(s(u.dir()), c.dir);
    EXPECT_EQ(s(u.name_ext()), c.name_ext);
    EXPECT_EQ(s(u.name()), c.name);
    EXPECT_EQ(s(u.ext()), c.ext);
  }
}
