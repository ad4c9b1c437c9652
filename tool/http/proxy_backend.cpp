// The backend's answer through http_parser, which reads responses as well as requests.
#include "tool/http/proxy_backend.h"

namespace tool::http {

namespace {

backend_connection& of(http_parser* p) { return *static_cast<backend_connection*>(p->data); }

// Limits on the backend's head, as on a client's: a head this large is no answer.
constexpr size_t max_head_fields = 200;
constexpr size_t max_field = 64 * 1024;

}  // namespace

backend_connection::backend_connection(backend_listener* owner, bool head_request, async::dispatch* d)
    : pipe_connection(d), owner_(owner), head_request_(head_request) {
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
  http_parser_settings_init(&settings_);
  settings_.on_status = on_status;
  settings_.on_header_field = on_header_field;
  settings_.on_header_value = on_header_value;
  settings_.on_headers_complete = on_headers_complete;
  settings_.on_body = on_body;
  settings_.on_message_complete = on_message_complete;
}

void backend_connection::handle_connect() {
  if (owner_) owner_->on_backend_connected();
}

void backend_connection::handle_read(slice<unsigned char> bytes) {
  if (!owner_) return;
  if (tunnel_) return owner_->on_backend_body(bytes);
  parse(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
}

void backend_connection::parse(const char* bytes, size_t n) {
  const size_t used = http_parser_execute(&parser_, &settings_, bytes, n);
  if (!owner_) return;
  if (parser_.upgrade && head_.status == 101) {
    // The parser stops after the 101's head: what follows is the new protocol's.
    tunnel_ = true;
    if (used < n) owner_->on_backend_body(slice<unsigned char>(reinterpret_cast<const unsigned char*>(bytes) + used, n - used));
    return;
  }
  if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
    if (complete_) return close();  // bytes after the answer: not ours to read
    backend_listener* o = owner_;
    owner_ = nullptr;
    close();
    o->on_backend_failed(0);
  }
}

// An answer that runs until the close ends here; any other that has not ended failed.
void backend_connection::handle_end() {
  if (owner_ && !tunnel_ && !complete_) parse(nullptr, 0);
  close();
}

void backend_connection::handle_write() {
  if (owner_) owner_->on_backend_drained();
}

void backend_connection::handle_close() {
  if (!owner_) return;
  backend_listener* o = owner_;
  owner_ = nullptr;
  if (tunnel_) o->on_backend_end();
  else if (!complete_) o->on_backend_failed(error_);
}

int backend_connection::on_status(http_parser* p, const char* at, size_t n) {
  backend_connection& c = of(p);
  if (c.head_.reason.size() + n > max_field) return -1;
  c.head_.reason.append(at, n);
  return 0;
}

int backend_connection::on_header_field(http_parser* p, const char* at, size_t n) {
  backend_connection& c = of(p);
  auto& headers = c.head_.headers;
  if (headers.empty() || c.in_value_) {
    if (headers.size() >= max_head_fields) return -1;
    headers.emplace_back();
    c.in_value_ = false;
  }
  if (headers.back().first.size() + n > max_field) return -1;
  headers.back().first.append(at, n);
  return 0;
}

int backend_connection::on_header_value(http_parser* p, const char* at, size_t n) {
  backend_connection& c = of(p);
  c.in_value_ = true;
  if (c.head_.headers.empty() || c.head_.headers.back().second.size() + n > max_field) return -1;
  c.head_.headers.back().second.append(at, n);
  return 0;
}

int backend_connection::on_headers_complete(http_parser* p) {
  backend_connection& c = of(p);
  for (auto& h : c.head_.headers)
    while (!h.second.empty() && (h.second.back() == ' ' || h.second.back() == '\t')) h.second.pop_back();
  c.head_.status = int(p->status_code);
  c.head_.has_length = !(p->flags & F_CHUNKED) && p->content_length != UINT64_MAX;
  const bool interim = c.head_.status < 200 && c.head_.status != 101;
  if (c.owner_) c.owner_->on_backend_head(c.head_);
  if (interim) c.head_ = backend_head();
  c.in_value_ = false;
  // An answer to HEAD has no body, whatever its fields say.
  return c.head_request_ && !interim ? 1 : 0;
}

int backend_connection::on_body(http_parser* p, const char* at, size_t n) {
  backend_connection& c = of(p);
  if (c.owner_) c.owner_->on_backend_body(slice<unsigned char>(reinterpret_cast<const unsigned char*>(at), n));
  return 0;
}

int backend_connection::on_message_complete(http_parser* p) {
  backend_connection& c = of(p);
  if (c.head_.status < 200) return 0;  // an interim answer: the final one follows
  c.complete_ = true;
  if (c.owner_) c.owner_->on_backend_end();
  http_parser_pause(p, 1);
  return 0;
}

}  // namespace tool::http
