// One HTTP request as the server hands it to a route: its method, target, decoded path,
// query, header fields and body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool::http {

struct request {
  std::string method;   // as sent: "GET", "HEAD", ...
  std::string target;   // the request target as sent
  std::string raw_path; // the target's path, escapes kept
  std::string path;     // raw_path percent-decoded: valid UTF-8 without NUL
  std::string query;    // after "?", escapes kept; empty when none
  // The host of an absolute-form target ("GET http://host:8080/x"), which stands for the
  // Host field (RFC 9112 3.2.2); empty for the usual origin form ("GET /x").
  std::string target_host;
  int version_major = 1, version_minor = 1;
  bool keep_alive = true;  // the client lets the connection stay open after the answer
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  // The body, decoded from its transfer coding; only a route that takes bodies gets one
  // (handler_options), others are refused with 413 before them.
  std::string body;

  // The value of the first field of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
  // Every field of that name joined with ", ", as a list-valued field reads.
  std::string header_list(std::string_view name) const;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool same_token(std::string_view a, std::string_view b);
// s without the spaces and tabs around it, as a member of a field's list stands.
std::string_view trim_blanks(std::string_view s);
// Whether a comma-separated field value (Connection, Upgrade...) names token, in any case.
bool has_token(std::string_view list, std::string_view token);

}  // namespace tool::http
