// Header rules: fields an answer gets by the path it was asked for. They come from a
// `_headers` file at the root of an archive, in the form static hosts read:
//
//   # every page of the app may use SharedArrayBuffer
//   /*
//     Cross-Origin-Opener-Policy: same-origin
//     Cross-Origin-Embedder-Policy: require-corp
//   /sw.js
//     Service-Worker-Allowed: /
//
// (a line with a path pattern, then indented "Name: value" lines; "#" starts a comment
// line), or one at a time as "PATTERN Name: value" (treebake-serve's --header), or from
// code. A pattern is a wildcard of the packer's -i/-x syntax (tool/wildcard.h: "*"
// crosses "/") matched against the whole URL path ("/assets/app.js"; below the mount,
// for an archive mounted at a longer prefix than "/"), with dot segments
// resolved and letter case folded as the archive folds names, so no spelling of a path
// escapes its rules. A name given twice under one pattern gets both values, joined by
// ", ".
//
// Rules never set the fields that frame the message or that the answer's own steps
// decide (Content-Length, Content-Range, Transfer-Encoding, Connection, Keep-Alive,
// Upgrade, Trailer, TE, Date, Content-Encoding, ETag): the readers refuse them. A
// rule for X-Content-Type-Options is read and left out, as every answer says "nosniff".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/http/response.h"

namespace tool::http {

struct header_rule {
  std::string pattern;  // as written, beginning with "/" or "*"
  std::string name, value;
};

// The rules of a _headers file, appended to rules in the file's order; false, with
// problem set to "line N: why", when a line cannot be read (rules then unchanged).
bool read_headers_file(std::string_view text, std::vector<header_rule>& rules, std::string& problem);
// One rule of the form "PATTERN Name: value"; false, with problem set to why.
bool read_header_rule(std::string_view text, header_rule& rule, std::string& problem);

// Rules ready to match, in order: the later of two rules setting one field wins.
//
// Threads: const members may be called from any number of threads at once.
class header_rules {
 public:
  header_rules() = default;
  explicit header_rules(const std::vector<header_rule>& rules);
  bool empty() const { return rules_.empty(); }

  // Sets in a the fields of every rule whose pattern matches url_path or file_path (the
  // path of the file answered, when that is another one: a folder's index.html, the
  // fallback of a client-side route; empty when not), in order. A rule's field replaces
  // one of that name the answer holds, except that Vary adds to the answer's own. With
  // keep_cache_control, rules for Cache-Control are passed over.
  void apply(std::string_view url_path, std::string_view file_path, response& a, bool keep_cache_control = false) const;

 private:
  struct rule {
    std::u16string pattern;  // folded
    std::string name, value;
  };
  std::vector<rule> rules_;
};

}  // namespace tool::http
