/*
 * Formats one string with tool::string and exits 0 if it matches.
 */
#include <cstdio>

#include "tool/tool.h"

int main() {
  tool::string s = tool::string::format("%s has %d files", "site", 3);
  std::puts(s.c_str());
  return s == "site has 3 files" ? 0 : 1;
}
