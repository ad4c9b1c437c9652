// The _headers reader: input is the file's text. What it reads is well formed (patterns
// that begin with "/" or "*", token names the server does not own, values without a
// line break), a refusal names a line the text has and adds no rule, and each rule read
// back in the command-line form gives the same rule. The rules then answer a few paths.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/http/header_rules.h"
#include "tool/http/request.h"

using namespace tool::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<header_rule> rules = {{"/kept", "X-Kept", "1"}};
  std::string problem;
  const bool read = read_headers_file(text, rules, problem);
  if (!read) {
    if (rules.size() != 1 || problem.compare(0, 5, "line ") != 0) abort();
    const unsigned long line = strtoul(problem.c_str() + 5, nullptr, 10);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (line < 1 || line > lines) abort();
    return 0;
  }
  if (!problem.empty()) abort();
  for (size_t i = 1; i < rules.size(); ++i) {
    const header_rule& r = rules[i];
    if (r.pattern.empty() || (r.pattern[0] != '/' && r.pattern[0] != '*')) abort();
    if (r.name.empty() || r.value.empty()) abort();
    if (r.value.find_first_of("\r\n") != std::string::npos || same_token(r.name, "Content-Length")) abort();
    header_rule again;
    std::string why;
    if (!read_header_rule(r.pattern + " " + r.name + ": " + r.value, again, why)) abort();
    if (again.pattern != r.pattern || again.name != r.name || again.value != r.value) abort();
  }
  const header_rules ready(rules);
  for (const char* path : {"/", "/index.html", "/a/../b/./c.js", "//x//", "/\xc3\x9c"}) {
    response a;
    a.set_header("Vary", "Accept-Encoding");
    ready.apply(path, "/index.html", a);
    for (const auto& h : a.headers)
      if (h.second.find_first_of("\r\n") != std::string::npos) abort();
  }
  return 0;
}
