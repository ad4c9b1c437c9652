// One HTTP answer, as a route fills it: status, header fields and a body that is either
// a view kept alive by a shared owner (an archive snapshot) or bytes of its own.
// The server adds Content-Length, Date, Connection and X-Content-Type-Options.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/slice.h"

namespace tool::http {

struct response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body` when no bytes are owned, else `owned`. `keep` holds whatever the
  // view points into until the last byte has been handed to the socket.
  slice<unsigned char> body;
  std::shared_ptr<const void> keep;
  std::string owned;
  // The view's bytes also lie at file_offset in the open file `file` (-1: nowhere): the
  // connection then sends them from the file with sendfile, which copies nothing.
  int file = -1;
  uint64_t file_offset = 0;
  // HEAD: the headers tell the body's length, no body follows.
  bool head_only = false;
  // The connection closes once this answer is sent.
  bool close = false;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  const std::string* header(std::string_view name) const;
  void set_body(std::string bytes) {
    owned = std::move(bytes);
    body = slice<unsigned char>();
    keep.reset();
  }
  slice<unsigned char> bytes() const {
    return owned.empty() ? body
                         : slice<unsigned char>(reinterpret_cast<const unsigned char*>(owned.data()), owned.size());
  }
};

// A small text answer: the status with its reason as a text/plain body.
response status_response(int status, std::string_view detail = {});
// 301 to the request's path with a "/" added (its query kept), for a folder.
struct request;
response folder_redirect(const request& r);
// The reason phrase of a status ("Not Found").
std::string_view reason_of(int status);

// The status line and header fields of the answer, with the ones the server adds, up to
// and including the empty line. date is an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string write_head(const response& r, std::string_view date, bool keep_alive);

}  // namespace tool::http
