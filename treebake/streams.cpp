/*
 * Picks the progress stream by asking whether two names lead to one file.
 */
#include "treebake/streams.h"

#include <sys/stat.h>
#include <unistd.h>

namespace treebake {

namespace {

bool is_standard_output(const char* path) {
  struct stat out, file;
  // The same device and inode mean one file; a missing path counts as different.
  return fstat(STDOUT_FILENO, &out) == 0 && stat(path, &file) == 0 && out.st_dev == file.st_dev &&
         out.st_ino == file.st_ino;
}

}  // namespace

FILE* progress_stream(const char* output, bool quiet) {
  if (quiet) return nullptr;
  return is_standard_output(output) ? stderr : stdout;
}

}  // namespace treebake
