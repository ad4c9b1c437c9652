// The encoding step: Accept-Encoding against the variants the archive holds.
#include "tool/http/stages.h"

#include <cstdlib>
#include <string>

#include "tool/http/request.h"

namespace tool::http::stages {

namespace {

// The q-value of one list member's parameters; 1 when it gives none.
double quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim_blanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      // The copy gives strtod the terminating zero that a view into the header lacks.
      const std::string digits(trim_blanks(p.substr(2)));
      char* end = nullptr;
      const double q = strtod(digits.c_str(), &end);
      // A malformed weight counts as a refusal: "q=", "q=0.5x" and "q=1.5" all give 0. Writing !(q
      // >= 0) also catches NaN, which strtod can parse.
      if (end == digits.c_str() || *end || !(q >= 0) || q > 1) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

coding choose_coding(const std::string* accept_encoding, bool have_brotli, bool have_gzip) {
  if (!accept_encoding || (!have_brotli && !have_gzip)) return coding::identity;
  // -1 means not named, which must stay distinct from an explicit 0; a repeated name keeps its
  // last weight.
  double br = -1, gz = -1, identity = -1, any = -1;
  std::string_view list = *accept_encoding;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view member = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t semi = member.find(';');
    const std::string_view name = trim_blanks(member.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : quality(member.substr(semi + 1));
    if (same_token(name, "br")) br = q;
    else if (same_token(name, "gzip") || same_token(name, "x-gzip")) gz = q;
    else if (same_token(name, "identity")) identity = q;
    else if (name == "*") any = q;
  }
  // "*" speaks only for codings not named: "gzip;q=0.5, *;q=0" leaves gz at 0.5 and br at 0.
  if (br < 0) br = any < 0 ? 0 : any;
  if (gz < 0) gz = any < 0 ? 0 : any;
  // identity is acceptable unless refused by name or by "*;q=0"; it is the fallback.
  if (identity < 0) identity = any == 0 ? 0 : 0.001;
  // Done after the wildcard is applied, so "*" cannot pick a variant that is not held.
  if (!have_brotli) br = 0;
  if (!have_gzip) gz = 0;
  // Brotli wins ties, yet "gzip;q=0.5, identity;q=0.8" falls through to identity.
  if (br > 0 && br >= gz && br >= identity) return coding::brotli;
  if (gz > 0 && gz >= identity) return coding::gzip;
  return coding::identity;
}

}  // namespace tool::http::stages
