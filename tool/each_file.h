// Depth-first walk of a folder tree, reporting every entry that is not a folder.
#pragma once

#include <functional>

#include "tool/slice.h"

namespace tool {

// Calls callback with "folder/name[/name...]" for every non-folder entry below folder,
// in the order the directory streams deliver them; names starting with "." are skipped,
// symbolic links are followed, and a folder already on the current path is not entered
// again. The slice is only valid during the call. Returns the number of calls.
int each_file(slice<char16_t> folder, std::function<void(slice<char16_t>)> callback);

}  // namespace tool
