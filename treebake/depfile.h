// The make rule of a run: the output and every folder and file its archive was made from,
// so that a build re-packs when a file is added, removed or changed.
#pragma once

#include <string>

#include "tool/slice.h"
#include "treebake/output_file.h"

namespace treebake {

class depfile {
 public:
  // A path that ninja or make cannot read back is left out, with a warning.
  void add(tool::slice<char16_t> path);
  // Writes "target: input input ...", one input to a line, as the output is written: a
  // temporary file renamed into place (left alone when equal), so a failed write leaves
  // the old file or none.
  write_result write(const char* path, const char* target) const;

 private:
  std::string inputs_;
};

// The path as both make and ninja read it back: space, '#' and ':' behind a backslash,
// '$' doubled. False for a path that one of them cannot read back as itself (a line
// feed, CR or tab, a character either treats as special such as "*?;|&=<>^" or quotes,
// a backslash before anything but a plain character, or last): such a path would break
// the build or make it re-pack on every run.
bool make_escaped(const std::string& path, std::string& escaped);

}  // namespace treebake
