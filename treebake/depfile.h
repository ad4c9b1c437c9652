// The make rule of a run: the output and every folder and file its archive was made from,
// so that a build re-packs when a file is added, removed or changed.
#pragma once

#include <string>
#include <vector>

#include "tool/slice.h"
#include "treebake/output_file.h"

namespace treebake {

class depfile {
 public:
  void add(tool::slice<char16_t> path);
  // Writes "target: input input ...", one input to a line, as the output is written: a
  // temporary file renamed into place (left alone when equal), so a failed write leaves
  // the old file or none. A path that ninja or make cannot read back is named through a
  // symbolic link to it, in the folder "path.links" beside the depfile (both stat
  // through links, so a change to the file is seen); only where no such link can be
  // made is it left out, with a warning.
  write_result write(const char* path, const char* target) const;

 private:
  struct input {
    std::string path;     // as given
    std::string escaped;  // as the rule spells it; empty when it cannot
  };
  std::vector<input> inputs_;
};

// The path as both make and ninja read it back: space, '#' and ':' behind a backslash,
// '$' doubled. False for a path that one of them cannot read back as itself (a line
// feed, CR or tab, a character either treats as special such as "*?;|&=<>^" or quotes,
// a backslash before anything but a plain character, or last): such a path would break
// the build or make it re-pack on every run.
bool make_escaped(const std::string& path, std::string& escaped);

}  // namespace treebake
