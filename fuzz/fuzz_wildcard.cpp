// The wildcard matchers: input is a pattern, a NUL, a text (bytes). The narrow matcher
// and the wide one on the same units agree; the reduced syntax agrees with the full one
// where they share a meaning; patterns of literals, "?" and "*" agree with a plain
// dynamic-programming matcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/wildcard.h"

using namespace tool;

namespace {

bool reference(const std::string& text, const std::string& pattern) {
  // at[j]: the text so far matches the first j pattern units.
  std::vector<char> at(pattern.size() + 1, 0), next(pattern.size() + 1);
  at[0] = 1;
  for (size_t j = 0; j < pattern.size() && pattern[j] == '*'; ++j) at[j + 1] = 1;
  for (char u : text) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < pattern.size(); ++j) {
      if (pattern[j] == '*') next[j + 1] = next[j + 1] || at[j + 1] || next[j] || at[j];
      else if (at[j] && (pattern[j] == '?' || pattern[j] == u)) next[j + 1] = 1;
      if (j + 1 < pattern.size() && pattern[j + 1] == '*' && next[j + 1]) next[j + 2] = 1;
    }
    at.swap(next);
  }
  return at[pattern.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (!nul) return 0;
  const std::string pattern(reinterpret_cast<const char*>(data), size_t(nul - data));
  std::string text(reinterpret_cast<const char*>(nul + 1), size - pattern.size() - 1);
  // A NUL ends the text for the matchers; keep it out so the reference sees the same.
  text = text.substr(0, text.find('\0'));

  std::u16string wide_pattern, wide_text;
  for (char c : pattern) wide_pattern += char16_t(static_cast<unsigned char>(c));
  for (char c : text) wide_text += char16_t(static_cast<unsigned char>(c));

  // Texts of their own allocation, so that a read past the count is caught.
  std::vector<char> narrow_copy(text.begin(), text.end());
  std::vector<char16_t> wide_copy(wide_text.begin(), wide_text.end());
  const int narrow = match(slice<char>(narrow_copy.data(), narrow_copy.size()), pattern.c_str());
  const int wide = wmatch(slice<char16_t>(wide_copy.data(), wide_copy.size()), wide_pattern.c_str());
  if (narrow != wide) abort();

  const bool reduced = match(text.c_str(), pattern.c_str()) != nullptr;
  const bool shares_meaning = pattern.find_first_of("#\\") == std::string::npos &&
                              pattern.find("[]") == std::string::npos;
  if (shares_meaning && reduced != (narrow == 0)) abort();
  if (pattern.find_first_of("#\\[") == std::string::npos && reference(text, pattern) != (narrow == 0)) abort();
  return 0;
}
