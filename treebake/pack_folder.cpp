#include "treebake/pack_folder.h"

#include <cstdio>

namespace treebake {

tool::pack_status pack_folder(tool::slice<char16_t> folder, tool::slice<char16_t> include,
                              tool::slice<char16_t> exclude, tool::byte_sink sink) {
  tool::vrx archive;
  return archive.pack(folder, include, exclude, std::move(sink));
}

void report_limit(tool::pack_status status, const char* folder) {
  switch (status) {
    case tool::pack_status::ok:
      break;
    case tool::pack_status::too_many_nodes:
      fprintf(stderr, "%s: too many names for one archive (the name index holds at most 65535 nodes)\n",
              folder);
      break;
    case tool::pack_status::too_many_entries:
      fprintf(stderr, "%s: too many files for one archive (at most 65535)\n", folder);
      break;
    case tool::pack_status::too_large:
      fprintf(stderr, "%s: too large for one archive (it must stay below 2147483648 bytes)\n", folder);
      break;
  }
}

}  // namespace treebake
