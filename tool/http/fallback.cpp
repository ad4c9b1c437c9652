// The fallback step: which requests that find nothing are client-side routes of an app.
#include <string>

#include "tool/http/request.h"
#include "tool/http/stages.h"

namespace tool::http::stages {

namespace {

// Whether an Accept field lists text/html with a q-value above 0.
bool accepts_html(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view member = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t semi = member.find(';');
    if (!same_token(trim_blanks(member.substr(0, semi)), "text/html")) continue;
    bool refused = false;
    for (std::string_view params = semi == std::string_view::npos ? "" : member.substr(semi + 1); !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view p = trim_blanks(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        const std::string_view q = trim_blanks(p.substr(2));
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;  // 0, 0.0, 0.000
      }
    }
    if (!refused) return true;
  }
  return false;
}

}  // namespace

bool takes_fallback(const request& r, std::string_view path) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  const std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1: the whole path
  if (last.find('.', 1) != std::string_view::npos) return false;   // a file name: "app.js", not ".well-known"
  if (const std::string* mode = r.header("Sec-Fetch-Mode")) return same_token(*mode, "navigate");
  const std::string accept = r.header_list("Accept");
  return accepts_html(accept);
}

}  // namespace tool::http::stages
