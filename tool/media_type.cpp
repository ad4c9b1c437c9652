/*
 * Finds a file name's media type by looking up its lowercased extension in a table, and tells
 * which types hold text.
 */
#include "tool/media_type.h"

#include <algorithm>
#include <cstring>

namespace tool {

std::string_view media_type_of(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the part after the last dot counts: "a.tar.gz" looks up "gz", while "name" and "name."
  // give an empty result.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  const std::string_view ext = name.substr(dot + 1);
  char lower[16];
  // Extensions of up to 15 characters fit; longer ones count as unknown.
  if (ext.size() >= sizeof lower) return {};
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, ext.size());
  using media_type_data::extension_type;
  const extension_type* end = media_type_data::table + media_type_data::table_size;
  // Binary search: the table must stay sorted by extension, in lower case.
  const extension_type* at = std::lower_bound(media_type_data::table, end, key,
                                              [](const extension_type& e, std::string_view k) { return e.extension < k; });
  if (at == end || at->extension != key) return {};
  return at->type;
}

bool is_text_media_type(std::string_view type) {
  // Suffixes catch types such as "image/svg+xml".
  auto ends_with = [&](std::string_view s) { return type.size() >= s.size() && type.substr(type.size() - s.size()) == s; };
  return type.substr(0, 5) == "text/" || type == "application/javascript" || type == "application/json" ||
         type == "application/xml" || ends_with("+json") || ends_with("+xml");
}

}  // namespace tool
