// The range step: one byte range of a Range field, or the whole body.
#include "tool/http/stages.h"

#include "tool/http/request.h"

namespace tool::http::stages {

namespace {

// Decimal digits to the end of s; false when empty, not all digits, or past 2^63.
bool read_number(std::string_view s, uint64_t& value) {
  if (s.empty() || s.size() > 18) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

}  // namespace

range_answer pick_range(std::string_view field, uint64_t size, byte_range& out) {
  field = trim_blanks(field);
  if (field.size() < 6) return range_answer::whole;
  if (!same_token(field.substr(0, 5), "bytes") || field[5] != '=') return range_answer::whole;
  const std::string_view spec = trim_blanks(field.substr(6));
  if (spec.find(',') != std::string_view::npos) return range_answer::whole;  // several: the whole
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return range_answer::whole;
  const std::string_view a = trim_blanks(spec.substr(0, dash)), b = trim_blanks(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last n bytes
    if (!read_number(b, last)) return range_answer::whole;
    if (last == 0 || size == 0) return range_answer::unsatisfiable;
    out.first = last >= size ? 0 : size - last;
    out.last = size - 1;
    return range_answer::part;
  }
  if (!read_number(a, first)) return range_answer::whole;
  if (b.empty()) last = UINT64_MAX;
  else if (!read_number(b, last) || last < first) return range_answer::whole;
  if (first >= size) return range_answer::unsatisfiable;
  out.first = first;
  out.last = last >= size ? size - 1 : last;
  return range_answer::part;
}

}  // namespace tool::http::stages
