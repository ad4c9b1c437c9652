// What requests and answers share: header lookup, reason phrases, the answer's head.
#include <cstdio>

#include "tool/http/request.h"
#include "tool/http/response.h"

namespace tool::http {

// Folds only A to Z, whatever the locale, and compares other bytes exactly. The size check comes
// first, so b[i] stays in range.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's storage, so it lasts only as long as that does. Input of
// blanks alone gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Walks the comma-separated pieces. For "keep-alive, Upgrade" and "upgrade", the first piece
// fails, 11 characters are dropped, and " Upgrade" matches once trimmed. An empty list is a single
// empty piece.
bool has_token(std::string_view list, std::string_view token) {
  while (true) {
    const size_t comma = list.find(',');
    if (same_token(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The first field of that name wins. The pointer leads into headers, so changing them may
// invalidate it.
const std::string* request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_token(h.first, name)) return &h.second;
  return nullptr;
}

// Joins repeated fields in order: "Connection: keep-alive" and "Connection: Upgrade" become
// "keep-alive, Upgrade", which has_token can search. An absent field and an empty one both give
// "".
std::string request::header_list(std::string_view name) const {
  std::string joined;
  for (const auto& h : headers) {
    if (!same_token(h.first, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += h.second;
  }
  return joined;
}

const std::string* response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_token(h.first, name)) return &h.second;
  return nullptr;
}

// The views refer to string literals, so they stay valid after the call.
std::string_view reason_of(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unlisted codes are named by their range: 302 gives "Redirect", 418 gives "Client Error".
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
  }
}

response folder_redirect(const request& r) {
  // One leading "/" only: "//host/" (or "/" and a backslash) sends a browser elsewhere.
  size_t skip = 0;
  while (skip < r.raw_path.size() && (r.raw_path[skip] == '/' || r.raw_path[skip] == '\\')) ++skip;
  // Built from raw_path, not the decoded path, so escapes survive: "/app" with the query "x=1"
  // becomes "/app/?x=1".
  std::string location = "/";
  location.append(r.raw_path, skip, std::string::npos);
  location += '/';
  if (!r.query.empty()) {
    location += '?';
    location += r.query;
  }
  response moved = status_response(301);
  moved.set_header("Location", std::move(location));
  return moved;
}

// With a detail the text reads "421 Misdirected Request: unknown host", without one just "404 Not
// Found".
response status_response(int status, std::string_view detail) {
  response r;
  r.status = status;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  std::string body = std::to_string(status) + " " + std::string(reason_of(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  r.set_body(body + "\n");
  return r;
}

// Returns everything up to and including the blank line that ends the head; the body is left to
// the caller.
std::string write_head(const response& r, std::string_view date, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(r.status);
  head += ' ';
  head += reason_of(r.status);
  head += "\r\n";
  for (const auto& [name, value] : r.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // 1xx, 204 and 304 answers carry no body and no length.
  if (r.status >= 200 && r.status != 204 && r.status != 304) {
    head += "Content-Length: ";
    // Counted from the stored body without regard to head_only, so an answer to HEAD still tells
    // the length.
    head += std::to_string(r.bytes().length);
    head += "\r\n";
  }
  head += "Date: ";
  head += date;
  head += "\r\nX-Content-Type-Options: nosniff\r\n";
  // A 101 answer must bring its own Connection field among r.headers, since the switch needs
  // "Upgrade" there.
  if (r.status != 101) head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace tool::http
