// The request reader: what http_parser hands over, and what the server's limits refuse.
#include <gtest/gtest.h>

#include <string>

#include "tool/http/request_reader.h"

using tool::http::request_reader;
using outcome = tool::http::request_reader::outcome;

namespace {

// The slice only points into s, so the string must outlive its use. A temporary passed straight
// into feed() lives until that full expression ends, which is long enough for the call.
tool::slice<unsigned char> bytes_of(const std::string& s) {
  return tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The status a whole input ends in: 0 for a request taken, else the refusal.
int status_of(const std::string& text) {
  // A fresh reader per input, fed once: only the first result counts, and nothing carries over
  // from one case to the next.
  request_reader reader;
  const auto got = reader.feed(bytes_of(text));
  if (got.what == outcome::request) return 0;
  if (got.what == outcome::refused) return reader.refusal();
  return -1;  // wants more
}

// "/" and the number (as a function: GCC 12 warns wrongly on "/" + to_string inline).
std::string numbered(int i) {
  std::string s = "/";
  s += std::to_string(i);
  return s;
}

std::string repeat(const std::string& part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

// Each name carries its index, so no field repeats and only the count can matter: 101 fields come
// to 1001 bytes, far below the 16 KiB at which the head itself is refused.
std::string many_fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(request_reader, refusals) {
  // These 25 bytes count towards the head limit. In "head at the limit", 25 + 3 for "X: " + 16352
  // letters + 4 for the closing line ends make exactly 16384, which is still taken.
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Some cases pin which check wins. The unfinished head has to be refused without its blank line,
  // since waiting for more would give -1. This reader has no body limit function, so a malformed
  // chunk gets 413 from the head alone, before its size line matters. A length together with a
  // transfer coding is 400 in either order, even when the length is 0.
  const struct {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"plain", get + "\r\n", 0},
      {"head at the limit", get + "X: " + std::string(16 * 1024 - get.size() - 7, 'a') + "\r\n\r\n", 0},
      {"head over the limit", get + "X: " + std::string(16 * 1024, 'a') + "\r\n\r\n", 431},
      {"head over the limit, unfinished", get + "X: " + std::string(17 * 1024, 'a'), 431},
      {"long target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"10,000 ../", "GET /" + repeat("../", 10000) + "x HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      {"100 fields", "GET / HTTP/1.1\r\n" + many_fields(100) + "\r\n", 0},
      {"101 fields", "GET / HTTP/1.1\r\n" + many_fields(101) + "\r\n", 431},
      {"empty body", get + "Content-Length: 0\r\n\r\n", 0},
      {"a body", get + "Content-Length: 5\r\n\r\nhello", 413},
      {"chunked body", get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      {"bad chunked body", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 413},
      {"length and transfer coding", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"transfer coding and length", get + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 400},
      {"two lengths", get + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n", 400},
      {"two Host fields", get + "Host: other\r\n\r\n", 400},
      {"two Host fields, other case", get + "X: 1\r\nhOST: h\r\n\r\n", 400},
      {"NUL escape", "GET /a%00b HTTP/1.1\r\n\r\n", 400},
      {"overlong slash", "GET /%C0%AF HTTP/1.1\r\n\r\n", 400},
      {"overlong three bytes", "GET /%E0%80%AF HTTP/1.1\r\n\r\n", 400},
      {"encoded surrogate", "GET /%ED%A0%80 HTTP/1.1\r\n\r\n", 400},
      {"past U+10FFFF", "GET /%F4%90%80%80 HTTP/1.1\r\n\r\n", 400},
      {"cut sequence", "GET /%C3 HTTP/1.1\r\n\r\n", 400},
      {"raw bytes not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", 400},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.text), c.status) << c.what;
}

// Bodies reach a route that takes them, decoded, up to its limit; the limit is asked
// with the head's path filled in.
TEST(request_reader, bodies_up_to_the_route_limit) {
  // Compares the decoded path and gives 10 bytes to /api. Zero for everything else means that even
  // a one-byte body is refused there.
  const auto limit = [](const tool::http::request& head) -> uint64_t { return head.path == "/api" ? 10 : 0; };
  const std::string post = "POST /api HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // A declared length of 11 is refused from the head, with no body sent. Chunks are added up
  // instead: 6 + 5 = 11 passes the limit only at the second one. The chunk extension in "2;x=y"
  // does not reach the body. The bad target expects 400 although its path has no body allowance
  // either, so the target's fault is the one reported.
  const struct {
    const char* what;
    std::string text;
    int status;
    std::string body;
  } cases[] = {
      {"length", post + "Content-Length: 5\r\n\r\nhello", 0, "hello"},
      {"length at the limit", post + "Content-Length: 10\r\n\r\n0123456789", 0, "0123456789"},
      {"length past the limit", post + "Content-Length: 11\r\n\r\n", 413, ""},
      {"empty", post + "Content-Length: 0\r\n\r\n", 0, ""},
      {"chunked", chunked + "3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n", 0, "hello"},
      {"chunked at the limit", chunked + "a\r\n0123456789\r\n0\r\n\r\n", 0, "0123456789"},
      {"chunked past the limit", chunked + "6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n", 413, ""},
      {"bad chunk", chunked + "zz\r\n", 400, ""},
      {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"route without bodies", "POST /other HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 413, ""},
      {"bad target with a body", "POST /a%00 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same input must end the same way whether it comes whole or one byte per call, so no
    // result may depend on where a read was cut.
    for (const bool bytewise : {false, true}) {
      request_reader reader({}, limit);
      request_reader::result got{outcome::more, 0};
      // Moves on by what the reader consumed, not by what was offered, and stops at the first
      // request or refusal; bytes after a refusal are never fed.
      for (size_t at = 0; at < c.text.size() && got.what == outcome::more;) {
        got = reader.feed(bytes_of(c.text.substr(at, bytewise ? 1 : std::string::npos)));
        at += got.consumed;
      }
      EXPECT_EQ(got.what == outcome::request ? 0 : reader.refusal(), c.status) << bytewise;
      if (got.what == outcome::request) {
        EXPECT_EQ(reader.taken().body, c.body);
      }
    }
  }
}

// A head with Expect: 100-continue whose body is taken asks for the interim answer
// once; the body time is the reader's in_body.
TEST(request_reader, continue_and_in_body) {
  request_reader reader({}, [](const tool::http::request&) -> uint64_t { return 100; });
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  // The head is complete, but its four body bytes are still due, so the reader wants more and is
  // now in the body.
  ASSERT_EQ(reader.feed(bytes_of(head)).what, outcome::more);
  EXPECT_TRUE(reader.in_body());
  EXPECT_TRUE(reader.take_continue());
  // Asking takes the flag with it, so a caller that asks after every read sends the interim answer
  // once.
  EXPECT_FALSE(reader.take_continue());
  ASSERT_EQ(reader.feed(bytes_of("ab")).what, outcome::more);
  ASSERT_EQ(reader.feed(bytes_of("cd")).what, outcome::request);
  EXPECT_FALSE(reader.in_body());
  EXPECT_EQ(reader.taken().body, "abcd");
  request_reader refusing;  // no route takes bodies: refused before any is sent
  EXPECT_EQ(refusing.feed(bytes_of(head)).what, outcome::refused);
  // A refused head must not invite the client to send its body.
  EXPECT_FALSE(refusing.take_continue());
}

TEST(request_reader, fields_path_and_query) {
  request_reader reader;
  // Only the path is decoded: %C3%A9 becomes the two bytes of one UTF-8 letter and %20 a space,
  // while %41 stays as written in the query. Spaces around a field's value go, names match in any
  // case, and repeated fields are joined with a comma in order of arrival.
  const std::string text = "GET /caf%C3%A9/a%20b?x=%41&y HTTP/1.1\r\nHost: h\r\nAccept:  a  \r\nX-L: 1\r\nx-l: 2\r\n\r\n";
  ASSERT_EQ(reader.feed(bytes_of(text)).what, outcome::request);
  const tool::http::request& r = reader.taken();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.raw_path, "/caf%C3%A9/a%20b");
  EXPECT_EQ(r.path, "/caf\xc3\xa9/a b");
  EXPECT_EQ(r.query, "x=%41&y");
  ASSERT_NE(r.header("accept"), nullptr);
  EXPECT_EQ(*r.header("ACCEPT"), "a");
  EXPECT_EQ(r.header_list("x-l"), "1, 2");
  EXPECT_EQ(r.header("nothing"), nullptr);
  // Stays empty for a target that is only a path, although a Host field was sent.
  EXPECT_EQ(r.target_host, "");

  // The absolute form names its host, which stands for the Host field.
  request_reader absolute;
  ASSERT_EQ(absolute.feed(bytes_of("GET http://Evil.example:81/x?q HTTP/1.1\r\nHost: h\r\n\r\n")).what,
            outcome::request);
  // The host keeps its case and loses its port.
  EXPECT_EQ(absolute.taken().target_host, "Evil.example");
  EXPECT_EQ(absolute.taken().path, "/x");
  EXPECT_EQ(absolute.taken().query, "q");
}

// Without a Connection field the version decides: 1.1 stays open and 1.0 closes. The field
// overrides either default.
TEST(request_reader, keep_alive_by_version) {
  const struct {
    std::string text;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    request_reader reader;
    ASSERT_EQ(reader.feed(bytes_of(c.text)).what, outcome::request);
    EXPECT_EQ(reader.taken().keep_alive, c.keep_alive) << c.text;
  }
}

// Requests come out one at a time, in order, whether they arrive together or byte by
// byte; the head time runs from a head's first byte.
TEST(request_reader, pipelined_and_split) {
  std::string all;
  for (int i = 0; i < 5; ++i) all += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  request_reader together;
  tool::slice<unsigned char> rest = bytes_of(all);
  for (int i = 0; i < 5; ++i) {
    const auto got = together.feed(rest);
    ASSERT_EQ(got.what, outcome::request);
    EXPECT_EQ(together.taken().path, numbered(i));
    // feed() stops at the end of one request, so the rest has to be offered again from there.
    rest = rest.sub(got.consumed);
  }
  EXPECT_TRUE(rest.empty());

  request_reader split;
  int seen = 0;
  EXPECT_FALSE(split.in_head());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto got = split.feed(bytes_of(all.substr(i, 1)));
    ASSERT_EQ(got.consumed, 1u);
    if (got.what == outcome::request) {
      EXPECT_EQ(split.taken().path, numbered(seen++));
      // The byte that completes a request ends the head too; in_head() turns true again only with
      // the next request's first byte.
      EXPECT_FALSE(split.in_head());
    } else {
      EXPECT_TRUE(split.in_head());
    }
  }
  EXPECT_EQ(seen, 5);
}

TEST(request_reader, gives_its_request_back_only_between_requests) {
  // Asked to after every byte, as an idle connection would be: the requests, split
  // anywhere in the head or the body, still come out whole, and once one is taken its
  // storage goes.
  const std::string one =
      "POST /a%20long%20path?q=1 HTTP/1.1\r\nHost: h\r\n"
      "X-Long-Field: a value longer than a short string holds\r\nContent-Length: 5\r\n\r\nhello";
  const std::string all = one + one;
  request_reader reader({}, [](const tool::http::request&) -> uint64_t { return 100; });
  // Must be harmless on a reader that has not been fed yet.
  reader.release_request();  // before any
  int seen = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto got = reader.feed(bytes_of(all.substr(i, 1)));
    ASSERT_NE(got.what, outcome::refused) << i;
    if (got.what == outcome::request) {
      ++seen;
      // This reference is used only inside the block, because the release below empties the
      // request it refers to.
      const tool::http::request& r = reader.taken();
      EXPECT_EQ(r.path, "/a long path");
      EXPECT_EQ(r.query, "q=1");
      ASSERT_NE(r.header("X-Long-Field"), nullptr);
      EXPECT_EQ(*r.header("X-Long-Field"), "a value longer than a short string holds");
      EXPECT_EQ(r.body, "hello");
    }
    // Called in the middle of a head or body as well, where it must leave the parts read so far
    // alone; only after a finished request does it drop anything.
    reader.release_request();
    if (got.what == outcome::request) {
      EXPECT_TRUE(reader.taken().path.empty());
      EXPECT_TRUE(reader.taken().headers.empty());
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(request_reader, upgrade_then_http_again) {
  request_reader reader;
  const std::string text = "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x01";
  const auto got = reader.feed(bytes_of(text));
  ASSERT_EQ(got.what, outcome::request);
  EXPECT_TRUE(reader.upgrade());
  EXPECT_EQ(text.size() - got.consumed, 2u);  // the frame is left for the new protocol
  // The two frame bytes are not fed again. The same reader starts on a new head, and upgrade()
  // then speaks for this latest request, not the earlier one.
  ASSERT_EQ(reader.feed(bytes_of("GET /next HTTP/1.1\r\n\r\n")).what, outcome::request);
  EXPECT_EQ(reader.taken().path, "/next");
  EXPECT_FALSE(reader.upgrade());
}

}  // namespace
