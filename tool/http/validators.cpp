// The validators step: If-None-Match against the entity tag.
#include "tool/http/stages.h"

namespace tool::http::stages {

bool none_match_hits(std::string_view field, std::string_view etag) {
  if (etag.empty()) return false;
  // Weak comparison: W/"x" matches "x".
  std::string_view want = etag;
  if (want.substr(0, 2) == "W/") want.remove_prefix(2);
  size_t i = 0;
  while (i < field.size()) {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == ',')) ++i;
    if (i >= field.size()) break;
    if (field[i] == '*') return true;
    if (field.compare(i, 2, "W/") == 0) i += 2;
    if (i >= field.size() || field[i] != '"') return false;  // not a list of tags
    const size_t close = field.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (field.substr(i, close + 1 - i) == want) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace tool::http::stages
