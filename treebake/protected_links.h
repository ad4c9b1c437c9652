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

// Opens the folder at path part by part, each part with O_NOFOLLOW from the folder
// before it, so that nothing is resolved by path again once checked: a link on the way
// is followed only when the rule above allows it, judged as it is met. With create,
// missing folders are made on the way (0777 less the umask). A descriptor, or -1 with
// errno set (EACCES for a link the rule refuses).
int open_folder(const std::string& path, bool create = false);

// The folder a file at path is made in, opened as open_folder opens it, and the file's
// name there in leaf. A link at the last part is followed by the same rule to where its
// target is, or would be made. -1 with errno set (ENOENT for a path ending in "/").
int open_parent(const std::string& path, std::string& leaf);

}  // namespace treebake
