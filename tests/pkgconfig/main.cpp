// app path...: prints each path's contents from the archive the Makefile packed.
#include <cstdio>
#include <string_view>

#include "tool/vrx.h"

namespace {
#include "site.inc"
}

int main(int argc, char** argv) {
  tool::vrx archive(tool::slice<unsigned char>(site, sizeof site));
  for (int i = 1; i < argc; ++i) {
    tool::slice<unsigned char> data = archive.get(std::string_view(argv[i]));
    std::printf("%s: %.*s\n", argv[i], int(data.length), reinterpret_cast<const char*>(data.start));
  }
  return 0;
}
