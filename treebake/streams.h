// Where the run's progress lines go.
#pragma once

#include <cstdio>

namespace treebake {

// Standard output, or standard error when the output file is standard output itself
// (/dev/stdout, a pipe, a redirection to the same file), so that the lines never land
// inside the archive; null when quiet.
FILE* progress_stream(const char* output, bool quiet);

}  // namespace treebake
