// Shared by the regular expression tests: the spans of the last search as text.
#pragma once

#include <string>

#include "tool/regexp.h"

// "start-end" for every span, space separated.
inline std::string spans(const tool::wregexp& re) {
  std::string r;
  for (int i = 0; i < re.get_number_of_matches(); ++i) {
    if (i) r += ' ';
    r += std::to_string(re.get_match_start(i)) + "-" + std::to_string(re.get_match_end(i));
  }
  return r;
}
