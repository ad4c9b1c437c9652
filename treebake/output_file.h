// The output file: the unchanged test and a write that never leaves a partial file.
#pragma once

#include "tool/slice.h"

namespace treebake {

// True when the file holds exactly these bytes; an empty or unreadable file never does.
bool output_unchanged(const char* path, tool::slice<unsigned char> bytes);

enum class write_result { written, cannot_open, cannot_write };

// Writes the bytes to path as fopen "wb" would, but through a temporary file in the same
// folder that replaces the output only once complete, so a failed write leaves the old
// output (or none) in place. A symbolic link's target is replaced, not the link; an
// existing output keeps its permission bits. Devices and pipes are written directly.
write_result write_output(const char* path, tool::slice<unsigned char> bytes);

}  // namespace treebake
