// app path...: prints each path's contents from both embedded archives.
#include <cstdio>
#include <string_view>

#include "site.h"
#include "site_cpp.h"
#include "tool/vrx.h"

const unsigned char* site_seen_elsewhere();

int main(int argc, char** argv) {
  tool::vrx site_archive(site());
  tool::vrx cpp_archive(site_cpp());
  // This compares addresses, not contents: the answer is yes only when both sources refer to one
  // array, and two equal copies would print no.
  std::printf("one copy: %s\n", site().start == site_seen_elsewhere() ? "yes" : "no");
  for (int i = 1; i < argc; ++i) {
    const struct {
      const char* label;
      tool::vrx& archive;
    } archives[] = {{"site", site_archive}, {"site_cpp", cpp_archive}};
    for (const auto& a : archives) {
      tool::slice<unsigned char> data = a.archive.get(std::string_view(argv[i]));
      // The precision 6 is the length of "(none)", printed for any path whose lookup gives no
      // bytes.
      std::printf("%s %s: %.*s\n", a.label, argv[i], data.empty() ? 6 : int(data.length),
                  data.empty() ? "(none)" : reinterpret_cast<const char*>(data.start));
    }
  }
  return 0;
}
