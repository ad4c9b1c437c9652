// The cache step: which names are content-hashed, so that an answer may be kept for good.
#include "tool/http/stages.h"

namespace tool::http::stages {

bool has_content_hash(std::string_view name) {
  name.remove_prefix(name.rfind('/') + 1);  // npos + 1: the whole name
  const size_t extension = name.rfind('.');
  if (extension == std::string_view::npos || extension + 1 == name.size()) return false;
  const std::string_view stem = name.substr(0, extension);
  // Walk the stem's tail leftwards; each "-" or "." with a name before it ends a
  // candidate. "-" also occurs inside base64url hashes, so a candidate may hold one.
  bool digit = false, letter = false;
  for (size_t i = stem.size(); i-- > 0;) {
    const char c = stem[i];
    if (c == '-' || c == '.') {
      if (stem.size() - i - 1 >= 8) return i > 0 && digit && letter;
      if (c == '.') return false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c != '_') {
      return false;
    }
  }
  return false;
}

}  // namespace tool::http::stages
