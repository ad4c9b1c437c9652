// The insert step: the live-reload client's tag added to HTML pages as they are sent.
#include <algorithm>
#include <cctype>

#include "tool/http/stages.h"

namespace tool::http::stages {

namespace {

// The first end tag of that name ("</head" followed by ">" or a space: not "</header>").
size_t find_end_tag(std::string_view html, std::string_view tag) {
  auto same = [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); };
  for (auto from = html.begin();;) {
    const auto at = std::search(from, html.end(), tag.begin(), tag.end(), same);
    if (at == html.end()) return std::string_view::npos;
    const auto after = at + std::string_view::difference_type(tag.size());
    if (after == html.end() || *after == '>' || std::isspace((unsigned char)*after)) return size_t(at - html.begin());
    from = after;
  }
}

}  // namespace

size_t insert_point(std::string_view html) {
  size_t at = find_end_tag(html, "</head");
  if (at == std::string_view::npos) at = find_end_tag(html, "</body");
  return at == std::string_view::npos ? html.size() : at;
}

bool wants_insert(std::string_view html, std::string_view marker) {
  return marker.empty() || html.find(marker) == std::string_view::npos;
}

std::shared_ptr<const std::string> inserted_page(std::string_view html, std::string_view text,
                                                 std::string_view marker) {
  if (text.empty() || !wants_insert(html, marker)) return nullptr;
  const size_t at = insert_point(html);
  auto page = std::make_shared<std::string>();
  page->reserve(html.size() + text.size());
  page->append(html.substr(0, at)).append(text).append(html.substr(at));
  return page;
}

std::string inserted_etag(std::string_view etag, std::string_view text) {
  // FNV-1a of the text: a tag stays the same across runs of the same program.
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  static const char digits[] = "0123456789abcdef";
  std::string mark = "-i";
  for (int shift = 28; shift >= 0; shift -= 4) mark += digits[(hash >> shift) & 15];
  std::string tag(etag);
  if (!tag.empty() && tag.back() == '"') tag.insert(tag.size() - 1, mark);
  else tag += mark;
  return tag;
}

}  // namespace tool::http::stages
