// Header rules: reading _headers and "PATTERN Name: value", and matching URL paths.
#include "tool/http/header_rules.h"

#include <algorithm>
#include <initializer_list>

#include "tool/array.h"
#include "tool/http/request.h"
#include "tool/uctype.h"
#include "tool/utf.h"
#include "tool/wildcard.h"

namespace tool::http {

namespace {

// Joins the parts of a message (GCC 12 misreads chains of + on strings as overlapping copies).
std::string said(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view p : parts) text += p;
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, of which header names are made.
bool is_token(std::string_view s) {
  // An empty name has to fail here, since the loop below would accept it: a line such as ": x"
  // gives one.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Bytes of 0x80 and up match none of these, so a name is plain ASCII.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Only read_field consults this list. It compares with same_token and quotes the spelling given
// here in its message.
const char* const owned_fields[] = {"Content-Length", "Content-Range", "Transfer-Encoding", "Connection",
                                    "Keep-Alive",     "Upgrade",       "Trailer",           "TE",
                                    "Date",           "Content-Encoding", "ETag"};

// pattern is written only on success and problem only on failure.
bool read_pattern(std::string_view text, std::string& pattern, std::string& problem) {
  if (text.empty() || (text[0] != '/' && text[0] != '*')) {
    problem = said({text, " is not a path pattern (one begins with / or *)"});
    return false;
  }
  // A line of a _headers file arrives here whole, so "/my file" is refused and has to be written
  // "/my?file". The cast keeps bytes of 0x80 and up, as in UTF-8 names, from counting as control
  // characters.
  for (char c : text)
    if (is_space(c) || (unsigned char)c < 0x20 || c == 0x7f) {
      problem = said({"the path pattern ", text, " holds a space or a control character (? stands for one)"});
      return false;
    }
  pattern = std::string(text);
  return true;
}

// "Name: value", as a field line of either form has it.
bool read_field(std::string_view text, header_rule& rule, std::string& problem) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    problem = said({"'", text, "' is no header line (Name: value)"});
    return false;
  }
  // The first colon splits the line, so a value may hold more of them. The name is left untrimmed:
  // in "Name : x" it ends in a space and fails the token check.
  const std::string_view name = text.substr(0, colon), value = trim(text.substr(colon + 1));
  if (!is_token(name)) {
    problem = said({"'", name, "' is not a header name"});
    return false;
  }
  for (const char* owned : owned_fields)
    if (same_token(name, owned)) {
      problem = said({owned, " is the server's own header: no rule sets it"});
      return false;
    }
  if (value.empty()) {
    problem = said({name, " has no value"});
    return false;
  }
  // A control character such as a carriage return inside a value could end the field early in the
  // message sent. Tabs are legal there.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      problem = said({"the value of ", name, " holds a control character"});
      return false;
    }
  rule.name = std::string(name);
  rule.value = std::string(value);
  return true;
}

// The URL path as patterns see it: dot and empty segments resolved, case folded as the
// archive folds names, in UTF-16 as the wildcard matcher reads it.
std::u16string match_form(std::string_view path) {
  // For example "/a/./b/../C" grows to "/a/b", is cut back to "/a" by the "..", and ends as "/a/c"
  // after folding.
  std::string resolved;
  std::vector<size_t> starts;  // where each kept segment's "/" is in resolved
  std::string_view segment;
  // The test is <= so that a path ending in "/" yields one last empty segment, which the check
  // after the loop needs to see. An empty path also gets one pass and becomes "/".
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    segment = path.substr(at, end - at);
    at = end + 1;
    if (segment == "..") {
      // A ".." with nothing left to drop is ignored: "/../x" becomes "/x".
      if (!starts.empty()) {
        resolved.resize(starts.back());
        starts.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      starts.push_back(resolved.size());
      resolved += '/';
      resolved += segment;
    }
  }
  // A path that names a folder keeps its "/": "/docs/" is not the file "/docs".
  if (resolved.empty() || segment.empty() || segment == "." || segment == "..") resolved += '/';
  array<char16_t> units;
  u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(resolved.data()), resolved.size()), units,
               false);
  std::u16string folded(units.elements(), size_t(units.length()));
  // The constructor of header_rules folds patterns with the same function; the two must stay alike
  // or letter case would decide matches.
  for (char16_t& u : folded) u = uctolower_unit(u);
  return folded;
}

}  // namespace

bool read_headers_file(std::string_view text, std::vector<header_rule>& rules, std::string& problem) {
  // A byte order mark left in place would become part of the first line and spoil its pattern or
  // its "#".
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Rules gather here and reach the caller's vector only after the last line has been read, so a
  // failure halfway adds none.
  std::vector<header_rule> read;
  std::string pattern;
  size_t pattern_line = 0, block = 0;  // the pattern in force: its line, its first rule in read
  auto no_fields = [&] {
    problem = "line " + std::to_string(pattern_line) + ": the path pattern " + pattern + " has no header lines below it";
    return false;
  };
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so that messages give the line an editor shows.
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = trim(line);
    // Past this point line holds at least one character, which makes line[0] below valid.
    if (content.empty() || content[0] == '#') continue;
    std::string why;
    if (!is_space(line[0])) {
      // Kept apart from pattern because no_fields still has to name the previous one.
      std::string next;
      if (!read_pattern(content, next, why)) {
        problem = "line " + std::to_string(number) + ": " + why;
        return false;
      }
      if (!pattern.empty() && block == read.size()) return no_fields();
      pattern = std::move(next);
      pattern_line = number;
      block = read.size();
      continue;
    }
    header_rule rule;
    if (pattern.empty()) why = "a header line needs a path pattern line above it";
    if (why.empty() && read_field(content, rule, why)) {
      // The search starts at block, so values join only under one pattern line: "Link: a" then
      // "Link: b" gives "a, b". The same pattern written again further down starts a new block,
      // whose rule replaces the earlier one in apply.
      auto same = std::find_if(read.begin() + block, read.end(), [&](const header_rule& r) { return same_token(r.name, rule.name); });
      if (same != read.end()) {
        same->value += ", " + rule.value;
      } else {
        rule.pattern = pattern;
        read.push_back(std::move(rule));
      }
      continue;
    }
    problem = "line " + std::to_string(number) + ": " + why;
    return false;
  }
  // The last pattern has no pattern line after it to trigger this check in the loop.
  if (!pattern.empty() && block == read.size()) return no_fields();
  rules.insert(rules.end(), read.begin(), read.end());
  return true;
}

bool read_header_rule(std::string_view text, header_rule& rule, std::string& problem) {
  text = trim(text);
  // The first blank ends the pattern: "/sw.js Service-Worker-Allowed: /" splits at 6.
  size_t space = 0;
  while (space < text.size() && !is_space(text[space])) ++space;
  header_rule read;
  if (!read_pattern(text.substr(0, space), read.pattern, problem)) return false;
  if (space == text.size()) {
    problem = "a rule is PATTERN Name: value";
    return false;
  }
  if (!read_field(trim(text.substr(space)), read, problem)) return false;
  rule = std::move(read);
  return true;
}

header_rules::header_rules(const std::vector<header_rule>& rules) {
  for (const header_rule& r : rules) {
    if (same_token(r.name, "X-Content-Type-Options")) continue;
    std::u16string pattern;
    array<char16_t> units;
    u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(r.pattern.data()), r.pattern.size()),
                 units, false);
    // Patterns are folded but do not pass through match_form, so dot segments in them stay as
    // written.
    for (uint64_t i = 0; i < units.length(); ++i) pattern += uctolower_unit(units.elements()[i]);
    rules_.push_back({std::move(pattern), r.name, r.value});
  }
}

void header_rules::apply(std::string_view url_path, std::string_view file_path, response& a,
                         bool keep_cache_control) const {
  if (rules_.empty()) return;
  const std::u16string url = match_form(url_path);
  const std::u16string file = file_path.empty() ? std::u16string() : match_form(file_path);
  auto matches = [](const std::u16string& path, const std::u16string& pattern) {
    // match_form never returns an empty string, so an empty path here means that no separate file
    // was given.
    return !path.empty() && wmatch(slice<char16_t>(path.data(), path.size()), pattern.c_str()) == 0;
  };
  const std::string* own = a.header("Vary");
  // A copy, because the loop may erase the field that own points to.
  const std::string own_vary = own ? *own : std::string();
  bool vary_set = false;
  for (const rule& r : rules_) {
    if (keep_cache_control && same_token(r.name, "Cache-Control")) continue;
    if (!matches(url, r.pattern) && !matches(file, r.pattern)) continue;
    // Drops every field of that name, so a later matching rule also removes what an earlier one
    // set.
    std::erase_if(a.headers, [&](const auto& h) { return same_token(h.first, r.name); });
    a.set_header(r.name, r.value);
    vary_set = vary_set || same_token(r.name, "Vary");
  }
  // Done once after the loop, so the answer's own value appears a single time however many Vary
  // rules matched: "Accept-Encoding" and a rule's "Origin" give "Accept-Encoding, Origin".
  if (vary_set && !own_vary.empty())
    for (auto& h : a.headers)
      if (same_token(h.first, "Vary")) h.second = own_vary + ", " + h.second;
}

}  // namespace tool::http
