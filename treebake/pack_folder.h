// One archive per run: packs the folder through the sink, which receives the whole output.
#pragma once

#include "tool/vrx.h"

namespace treebake {

// Returns which archive limit the folder passed, if any; the sink then received nothing.
tool::pack_status pack_folder(tool::slice<char16_t> folder, tool::slice<char16_t> include,
                              tool::slice<char16_t> exclude, tool::byte_sink sink);

// Prints the message for a passed limit on standard error.
void report_limit(tool::pack_status status, const char* folder);

}  // namespace treebake
