// Depth-first walk of a folder tree, reporting every entry that is not a folder.
#pragma once

#include <cstdint>
#include <functional>

#include "tool/slice.h"

struct stat;

namespace tool {

// A non-folder entry met by the walk. The path is only valid during the call.
struct found_file {
  slice<char16_t> path;
  uint64_t device = 0, inode = 0;  // of what the path leads to, links followed
  uint64_t size = 0;
  // Last change of the contents and of the inode, in nanoseconds: with the device, inode
  // and size they tell a file that has not changed since an earlier walk.
  int64_t modified_ns = 0, changed_ns = 0;
};

// What a stat of the path says, as the walk reports it.
found_file found_file_of(slice<char16_t> path, const struct stat& info);

struct walk_options {
  // Each folder's names in code-unit order of their UTF-16 form, so the walk is the
  // same on every file system; otherwise the order the directory streams deliver.
  bool sorted = false;
  // Every folder opened, the top one first, before anything below it is reported.
  std::function<void(slice<char16_t> folder)> entered;
  // What the walk had to leave out, as the system's path bytes: a folder that cannot be
  // opened (folder true), an entry whose stat failed other than for a missing link
  // target (folder false), or a name that is not valid UTF-8 and so cannot travel as
  // UTF-16 (error EILSEQ), or a folder already walked at another path, reached again
  // through a symbolic link (folder true, error EEXIST). The top folder is reported too
  // when it cannot be opened.
  std::function<void(slice<char> path, int error, bool folder)> left_out;
  // Every symbolic link met, as the system's path bytes, before it is followed: false
  // passes over it (and, for a link to a folder, everything below). Empty: every link
  // is followed.
  std::function<bool(slice<char> link)> follow_link;
};

// Calls callback with "folder/name[/name...]" for every non-folder entry below folder;
// names starting with "." are skipped, symbolic links are followed, a folder already on
// the current path is not entered again, and no folder is walked twice: the work stays
// bounded by the real files and folders. Returns the number of calls.
int each_file(slice<char16_t> folder, const walk_options& options,
              std::function<void(const found_file&)> callback);

// The same walk in listing order, reporting nothing but the paths.
int each_file(slice<char16_t> folder, std::function<void(slice<char16_t>)> callback);

}  // namespace tool
