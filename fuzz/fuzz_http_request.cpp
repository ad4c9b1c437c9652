// The HTTP request path on arbitrary bytes: the request reader fed in pieces (their
// sizes taken from the first byte), every request answered by a server over a small
// archive and an owner handler that takes bodies up to 64 bytes. Every answer must have
// a known status, a head of well-formed lines (no CR or LF inside a field: no header
// injection), a Content-Length equal to its body, and a Content-Range that matches the
// part sent; a body reaches only the handler, within its limit; a refusal must be 400,
// 413, 431 or 501. Requests under /s stream their bodies to a sink, as forwarding takes
// them: each body must end exactly once before its request is taken, and the head
// forwarding writes for the backend must be well-formed lines without a hop-by-hop field
// of the client's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tool/http/http.h"
#include "tool/http/proxy_headers.h"
#include "tool/vrx.h"

using namespace tool;

namespace {

std::vector<unsigned char> archive_bytes;

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// A small site packed once: an index, a folder, a script with a gzip variant, an image.
http::server& site_server() {
  static http::server* server = [] {
    char folder[] = "/tmp/fuzz-http-XXXXXX";
    if (!mkdtemp(folder)) abort();
    const std::string root = folder;
    mkdir((root + "/js").c_str(), 0700);
    mkdir((root + "/docs").c_str(), 0700);
    write_file(root + "/index.html", "<p>home</p>");
    write_file(root + "/js/app.js", std::string(3000, 'a'));
    write_file(root + "/js/app.js.gz", "GZ");
    write_file(root + "/docs/index.html", "<p>docs</p>");
    write_file(root + "/pic.png", "0123456789");
    vrx builder;
    const ustring wide_root(root.c_str());
    pack_options quiet;
    quiet.progress = nullptr;
    builder.pack(wide_root.chars(), quiet, [](slice<unsigned char> piece) {
      archive_bytes.insert(archive_bytes.end(), piece.begin(), piece.end());
      return unsigned(piece.length);
    });
    for (const char* f : {"/index.html", "/js/app.js", "/js/app.js.gz", "/docs/index.html", "/pic.png"})
      unlink((root + f).c_str());
    rmdir((root + "/js").c_str());
    rmdir((root + "/docs").c_str());
    rmdir(folder);
    auto archive = std::make_shared<const vrx>(slice<unsigned char>(archive_bytes.data(), archive_bytes.size()));
    auto* s = new http::server;
    s->mount("/", std::make_shared<http::archive_mount>(http::archive_mount::fixed(archive)));
    s->mount("/sub", std::make_shared<http::archive_mount>(http::archive_mount::fixed(archive)));
    s->handle(
        "/api",
        [](const http::request& r) {
          if (r.body.size() > 64 || r.path.compare(0, 4, "/api") != 0) abort();
          http::response a;
          a.set_body(r.body);
          return a;
        },
        http::handler_options{64});
    return s;
  }();
  return *server;
}

void check_answer(const http::response& a) {
  switch (a.status) {
    case 200: case 206: case 301: case 304: case 400: case 404: case 405: case 416: case 421: case 500: case 503:
      break;
    default: abort();
  }
  const std::string head = http::write_head(a, "Thu, 01 Jan 1970 00:00:00 GMT", true);
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) abort();
  // Every line ends in CR LF, and no CR or LF stands anywhere else.
  for (size_t i = 0; i + 4 < head.size(); ++i) {
    if (head[i] == '\r' && head[i + 1] != '\n') abort();
    if (head[i] == '\n' && head[i - 1] != '\r') abort();
  }
  const uint64_t body = a.bytes().length;
  if (a.status == 304) {
    if (head.find("Content-Length") != std::string::npos) abort();
  } else {
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos || strtoull(head.c_str() + at + 18, nullptr, 10) != body) abort();
  }
  if (a.status == 206) {
    const std::string* range = a.header("Content-Range");
    unsigned long long first, last, size;
    if (!range || sscanf(range->c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3) abort();
    if (first > last || last >= size || last - first + 1 != body) abort();
  }
}

// A streamed body's bytes and ends, as a forwarding route would count them.
struct counting_sink : http::body_sink {
  uint64_t bytes = 0;
  int ends = 0;
  void on_body(slice<unsigned char> b) override { bytes += b.length; }
  void on_body_end() override { ++ends; }
};

void check_lines(const std::string& head) {
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) abort();
  for (size_t i = 0; i + 4 < head.size(); ++i) {
    if (head[i] == '\r' && head[i + 1] != '\n') abort();
    if (head[i] == '\n' && head[i - 1] != '\r') abort();
  }
}

void check_forwarded_head(const http::request& r) {
  http::forward_context c;
  c.backend_host = "127.0.0.1:8080";
  c.client = "127.0.0.1";
  const std::string head = http::backend_request_head(r, c);
  check_lines(head);
  const std::string connection = r.header_list("Connection");
  for (size_t at = head.find("\r\n") + 2; at + 2 < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string name = head.substr(at, head.find(':', at) - at);
    // A field the client's Connection names may stand only as forwarding writes it
    // itself: framing, upgrade, the backend's Host and this hop's Forwarded fields.
    bool written_here = false;
    for (const char* own : {"connection", "transfer-encoding", "upgrade", "host", "forwarded", "x-forwarded-for",
                            "x-forwarded-host", "x-forwarded-proto"})
      written_here = written_here || http::same_token(name, own);
    if (http::hop_by_hop(name, connection) && !written_here) abort();
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::server& server = site_server();
  const size_t piece = size ? 1 + data[0] % 64 : 1;
  http::request_reader reader({}, [&server](const http::request& head) { return server.answers().body_limit(head); });
  counting_sink sink;
  bool streaming = false;
  reader.route_bodies([&](const http::request& r) -> http::body_sink* {
    if (r.path.compare(0, 2, "/s") != 0) return nullptr;
    if (streaming) abort();  // the last streamed body never ended
    streaming = true;
    sink.ends = 0;
    check_forwarded_head(r);
    return &sink;
  });
  slice<unsigned char> rest(data + (size ? 1 : 0), size ? size - 1 : 0);
  std::vector<unsigned char> pending;
  while (!rest.empty()) {
    const uint64_t take = rest.length < piece ? rest.length : piece;
    pending.insert(pending.end(), rest.start, rest.start + take);
    rest = rest.sub(take);
    slice<unsigned char> input(pending.data(), pending.size());
    for (;;) {
      const auto got = reader.feed(input);
      input = input.sub(got.consumed);
      if (got.what == http::request_reader::outcome::refused) {
        const int s = reader.refusal();
        if (s != 400 && s != 413 && s != 431 && s != 501) abort();
        return 0;
      }
      if (got.what == http::request_reader::outcome::more) break;
      const http::request& r = reader.taken();
      if (r.path.find('\0') != std::string::npos) abort();
      if (streaming) {
        if (sink.ends != 1 || sink.bytes > size) abort();
        streaming = false;
        continue;
      }
      if (r.body.size() > server.answers().body_limit(r)) abort();
      check_answer(server.answer(r));
    }
    // What the reader did not take waits for the next piece.
    pending.assign(input.start, input.start + input.length);
  }
  return 0;
}
