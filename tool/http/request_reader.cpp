// Request heads through http_parser: the parser does the syntax, this file only collects
// what it reports and applies the server's limits.
#include "tool/http/request_reader.h"

#include <cstring>

#include "tool/url.h"

namespace tool::http {

namespace {

request_reader& reader_of(http_parser* p) { return *static_cast<request_reader*>(p->data); }

// Well-formed UTF-8: no overlong form, no encoded surrogate, nothing past U+10FFFF.
bool is_utf8(const unsigned char* s, uint64_t n) {
  for (uint64_t i = 0; i < n;) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    unsigned len, min;
    if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
    else return false;
    if (n - i < len) return false;
    unsigned v = c & (0x7F >> len);
    for (unsigned k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      v = v << 6 | (s[i + k] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void trim_end(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

}  // namespace

// The callbacks are the same for every reader: one table for all.
const http_parser_settings& request_reader::settings() {
  static const http_parser_settings table = [] {
    http_parser_settings t;
    http_parser_settings_init(&t);
    t.on_message_begin = on_message_begin;
    t.on_url = on_url;
    t.on_header_field = on_header_field;
    t.on_header_value = on_header_value;
    t.on_headers_complete = on_headers_complete;
    t.on_body = on_body;
    t.on_message_complete = on_message_complete;
    return t;
  }();
  return table;
}

request_reader::request_reader(reader_limits limits, body_policy bodies)
    : limits_(limits), bodies_(std::move(bodies)) {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

request& request_reader::taken() {
  if (!request_) request_ = std::make_unique<request>();
  return *request_;
}

void request_reader::release_request() {
  if (!in_head_ && !in_body_ && !sink_) request_.reset();
}

request_reader::result request_reader::feed(slice<unsigned char> bytes) {
  if (refusal_) return {outcome::refused, 0};
  if (upgrade_) {
    // The last request asked for another protocol and was answered in HTTP: the parser
    // stopped there, so a new one reads what follows.
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
    upgrade_ = false;
  }
  if (!in_head_) head_start_ = fed_before_;
  chunk_ = reinterpret_cast<const char*>(bytes.start);
  const size_t n = http_parser_execute(&parser_, &settings(), chunk_, size_t(bytes.length));
  const http_errno error = HTTP_PARSER_ERRNO(&parser_);
  fed_before_ += n;
  if (complete_ && (error == HPE_PAUSED || error == HPE_OK)) {
    complete_ = false;
    if (error == HPE_PAUSED) http_parser_pause(&parser_, 0);
    upgrade_ = parser_.upgrade;
    return {outcome::request, n};
  }
  if (error != HPE_OK) {
    if (!refusal_) refuse(error == HPE_HEADER_OVERFLOW ? 431 : 400);
    return {outcome::refused, n};
  }
  if (in_head_ && fed_before_ - head_start_ > limits_.max_head) {
    refuse(431);
    return {outcome::refused, n};
  }
  return {outcome::more, n};
}

int request_reader::refuse(int status) {
  refusal_ = status;
  return -1;
}

bool request_reader::within_head(const char* end) {
  const uint64_t at = fed_before_ + uint64_t(end - chunk_);
  return at - head_start_ <= limits_.max_head;
}

int request_reader::on_message_begin(http_parser* p) {
  request_reader& r = reader_of(p);
  if (r.request_) *r.request_ = request();
  else r.request_ = std::make_unique<request>();
  r.in_head_ = true;
  r.in_body_ = false;
  r.continue_ = false;
  r.in_value_ = false;
  r.has_length_ = r.has_transfer_ = false;
  return 0;
}

int request_reader::on_url(http_parser* p, const char* at, size_t n) {
  request_reader& r = reader_of(p);
  if (!r.within_head(at + n)) return r.refuse(431);
  r.request_->target.append(at, n);
  return 0;
}

int request_reader::on_header_field(http_parser* p, const char* at, size_t n) {
  request_reader& r = reader_of(p);
  if (!r.within_head(at + n)) return r.refuse(431);
  auto& headers = r.request_->headers;
  if (headers.empty() || r.in_value_) {
    if (headers.size() >= r.limits_.max_header_lines) return r.refuse(431);
    if (!headers.empty()) trim_end(headers.back().second);
    headers.emplace_back();
    r.in_value_ = false;
  }
  headers.back().first.append(at, n);
  return 0;
}

int request_reader::on_header_value(http_parser* p, const char* at, size_t n) {
  request_reader& r = reader_of(p);
  if (!r.within_head(at + n)) return r.refuse(431);
  r.in_value_ = true;
  if (!r.request_->headers.empty()) r.request_->headers.back().second.append(at, n);
  return 0;
}

int request_reader::on_headers_complete(http_parser* p) {
  request_reader& r = reader_of(p);
  r.in_head_ = false;
  request& q = *r.request_;
  if (!q.headers.empty()) trim_end(q.headers.back().second);
  unsigned hosts = 0;
  for (const auto& [name, value] : q.headers) {
    if (same_token(name, "content-length")) r.has_length_ = true;
    if (same_token(name, "transfer-encoding")) r.has_transfer_ = true;
    if (same_token(name, "host")) ++hosts;
  }
  // Two Host fields: readers that take different ones would check one and serve another.
  if (hosts > 1) return r.refuse(400);
  // Two readers that disagree on where a body ends are how requests are smuggled.
  if (r.has_length_ && r.has_transfer_) return r.refuse(400);
  const bool has_body =
      r.has_transfer_ || p->uses_transfer_encoding || (p->content_length > 0 && p->content_length != UINT64_MAX);
  q.method = http_method_str(http_method(p->method));
  q.version_major = p->http_major;
  q.version_minor = p->http_minor;
  q.keep_alive = http_should_keep_alive(p) != 0;
  if (!r.finish_target()) return r.refuse(400);
  // The parser decodes chunked alone; a body in another coding would reach the route
  // (or a stream's sink) still coded.
  if (has_body && r.has_transfer_ && !same_token(q.header_list("Transfer-Encoding"), "chunked"))
    return r.refuse(501);
  r.sink_ = r.route_ ? r.route_(q) : nullptr;
  if (r.sink_) return 0;
  if (has_body) {
    r.body_limit_ = r.bodies_ ? r.bodies_(q) : 0;
    if (r.body_limit_ == 0) return r.refuse(413);
    if (!(p->flags & F_CHUNKED) && p->content_length > r.body_limit_) return r.refuse(413);
    r.in_body_ = true;
    const std::string* expect = q.header("Expect");
    r.continue_ = expect && same_token(*expect, "100-continue");
  }
  return 0;
}

int request_reader::on_body(http_parser* p, const char* at, size_t n) {
  request_reader& r = reader_of(p);
  if (r.sink_) {
    r.sink_->on_body(slice<unsigned char>(reinterpret_cast<const unsigned char*>(at), n));
    return 0;
  }
  if (r.request_->body.size() + n > r.body_limit_) return r.refuse(413);
  r.request_->body.append(at, n);
  return 0;
}

int request_reader::on_message_complete(http_parser* p) {
  request_reader& r = reader_of(p);
  r.complete_ = true;
  r.in_body_ = false;
  if (body_sink* sink = r.sink_) {
    r.sink_ = nullptr;
    sink->on_body_end();
  }
  // Stop after each request; an upgrade stops the parser by itself, just after the head.
  if (!p->upgrade) http_parser_pause(p, 1);
  return 0;
}

bool request_reader::finish_target() { return split_target(*request_, parser_.method == HTTP_CONNECT); }

bool split_target(request& q, bool connect) {
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(q.target.data(), q.target.size(), connect, &u) != 0) return false;
  auto field = [&](int f) {
    return (u.field_set & (1 << f)) ? q.target.substr(u.field_data[f].off, u.field_data[f].len) : std::string();
  };
  q.raw_path = field(UF_PATH);
  q.query = field(UF_QUERY);
  q.target_host = field(UF_HOST);
  const string decoded = url::unescape_bytes(slice<char>(q.raw_path.data(), q.raw_path.size()));
  const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.c_str());
  const uint64_t n = decoded.length();
  if (memchr(bytes, 0, size_t(n)) || !is_utf8(bytes, n)) return false;
  q.path.assign(decoded.c_str(), size_t(n));
  return true;
}

}  // namespace tool::http
