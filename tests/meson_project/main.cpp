// app path...: prints each path's contents from the embedded archive.
#include <cstdio>
#include <string_view>

#include "site.h"
#include "tool/vrx.h"

int main(int argc, char** argv) {
  tool::vrx archive(site());
  for (int i = 1; i < argc; ++i) {
    tool::slice<unsigned char> data = archive.get(std::string_view(argv[i]));
    std::printf("%s: %.*s\n", argv[i], data.empty() ? 6 : int(data.length),
                data.empty() ? "(none)" : reinterpret_cast<const char*>(data.start));
  }
  return 0;
}
