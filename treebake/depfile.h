// The make rule of a run: the output and every folder and file its archive was made from,
// so that a build re-packs when a file is added, removed or changed.
#pragma once

#include <string>

#include "tool/slice.h"
#include "treebake/output_file.h"

namespace treebake {

class depfile {
 public:
  void add(tool::slice<char16_t> path);
  // Writes "target: input input ...", one input to a line; a failed write leaves no file.
  write_result write(const char* path, const char* target) const;

 private:
  std::string inputs_;
};

// A path as make and ninja read it: space, tab and '#' behind a backslash, '$' doubled.
std::string make_escaped(const std::string& path);

}  // namespace treebake
