#include "tool/exe_path.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__linux__)
#include <sys/auxv.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tool {

namespace {

// realpath allocates, so no path length can overflow a buffer of ours.
string folder_of(const char* path) {
  if (!path || !*path) return string();
  char* resolved = realpath(path, nullptr);
  if (!resolved) return string();
  string r;
  if (const char* slash = strrchr(resolved, '/')) r = string(resolved, size_t(slash - resolved) + 1);
  free(resolved);
  return r;
}

}  // namespace

namespace detail {

string executable_folder_from_proc() {
#if defined(__linux__)
  return folder_of("/proc/self/exe");
#else
  return string();
#endif
}

// The name the program was started with, for systems without /proc. A relative name is
// taken against the current folder, which is right unless the program has changed it.
string executable_folder_from_exec_name() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  char* buffer = static_cast<char*>(malloc(size + 1));
  if (!buffer) return string();
  string r;
  if (_NSGetExecutablePath(buffer, &size) == 0) r = folder_of(buffer);
  free(buffer);
  return r;
#elif defined(__linux__) && defined(AT_EXECFN)
  return folder_of(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
#else
  return string();
#endif
}

}  // namespace detail

string executable_folder() {
  static const string folder = [] {
    string f = detail::executable_folder_from_proc();
    return f.empty() ? detail::executable_folder_from_exec_name() : f;
  }();
  return folder;
}

}  // namespace tool
