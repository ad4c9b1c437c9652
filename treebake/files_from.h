// -files-from: the files a build system declares as inputs, instead of a walk.
#pragma once

#include "tool/array.h"
#include "tool/ustring.h"

namespace treebake {

// Reads the list (names relative to the folder, one a line; empty lines are passed over)
// and checks every name as the walk would meet it: relative, no "..", no part starting
// with "." (the walk leaves hidden names out), a regular file that can be read and whose
// real path, links followed, stays inside the folder. A name listed twice counts once.
// False, with a message on standard error for each name refused, when the list cannot be
// read or any name is refused.
bool read_file_list(const char* list, const char* folder, tool::array<tool::ustring>& names);

}  // namespace treebake
