// Symbolic links another user planted: the kernel's protected-links rule, applied by
// the commands to the links they follow themselves (realpath, readlink, a folder created
// along a path) as much as to those the kernel follows, whether or not the system
// enforces it.
#pragma once

#include <string>

namespace treebake {

// Whether every symbolic link met on the way along path, in any of its parts, may be
// followed: in a sticky folder that others may write (such as /tmp), only a link owned
// by the user running the command or by the folder's owner. Otherwise a link planted
// there could have root replace any file, or create one in a folder only root may
// write. The walk ends, allowing, where a name leads to nothing more to check.
bool links_may_be_followed(const std::string& path);

}  // namespace treebake
