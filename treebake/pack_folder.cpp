/*
 * Checks that a folder can be opened, packs it into an archive that streams to the caller's sink,
 * and words the limits that stop a pack. folder_opens() belongs before pack_folder(), which does
 * not repeat its checks. pack_folder() only gathers the run's options into the archive's own and
 * hands back its status, which report_limit() turns into a message.
 */
#include "treebake/pack_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/ustring.h"

namespace treebake {

namespace {

// Device and inode name the file however its path is spelled, and stat follows links. False for a
// null path, as when no depfile is asked for, and for a file not there yet.
bool identify(const char* path, tool::pack_options::file_id& id) {
  struct stat info;
  if (!path || stat(path, &info) != 0) return false;
  id = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
  return true;
}

bool valid_utf8(const char* text) { return tool::string(tool::ustring(text).chars()) == text; }

}  // namespace

bool folder_opens(const char* folder) {
  // The walk gets the folder as UTF-16; bytes that do not survive that would name
  // another folder, or none.
  if (!valid_utf8(folder)) {
    fprintf(stderr, "cannot open folder %s: the name is not valid UTF-8\n", folder);
    return false;
  }
  DIR* dir = opendir(folder);
  if (!dir) {
    fprintf(stderr, "cannot open folder %s: %s\n", folder, strerror(errno));
    return false;
  }
  closedir(dir);
  return true;
}

tool::pack_status pack_folder(const char* folder, const char* output, const run_options& options,
                              const tool::array<tool::ustring>* listed, FILE* progress, depfile* inputs, tool::byte_sink sink) {
  // An output inside the folder would otherwise be packed into itself, growing each run.
  tool::pack_options::file_id written[2];
  size_t count = 0;
  // count moves only on success, so a failed slot is reused: with a new output and an existing
  // depfile, the depfile lands in written[0] and count is 1.
  if (identify(output, written[count])) ++count;
  if (identify(options.depfile, written[count])) ++count;

  tool::pack_options pack;
  pack.include = options.include.chars();
  pack.exclude = options.exclude.chars();
  pack.progress = progress;
  pack.sorted = options.sorted;
  pack.twins = options.compress;
  pack.listed = listed;
  pack.leave_out = tool::slice<tool::pack_options::file_id>(written, count);
  // Left unset when no depfile is wanted. The lambda keeps only the pointer, so the depfile must
  // outlive the pack.
  if (inputs) pack.input = [inputs](tool::slice<char16_t> path) { inputs->add(path); };

  // Named rather than a temporary because chars() is a view of it, needed until pack() returns.
  const tool::ustring wide_folder(folder);
  tool::vrx archive;
  return archive.pack(wide_folder.chars(), pack, std::move(sink));
}

void report_limit(tool::pack_status status, const char* folder) {
  switch (status) {
    case tool::pack_status::ok:
      break;
    case tool::pack_status::too_many_nodes:
      fprintf(stderr, "%s: too many names for one archive (the name index holds at most %llu nodes)\n",
              folder, (unsigned long long)tool::vrx::max_wide_nodes);
      break;
    case tool::pack_status::too_many_entries:
      fprintf(stderr, "%s: too many files for one archive (at most %llu)\n", folder,
              (unsigned long long)tool::vrx::max_wide_entries);
      break;
    case tool::pack_status::too_large:
      // The bound is 2 to the power 31, one above the largest signed 32-bit value.
      fprintf(stderr, "%s: too large for one archive (it must stay below 2147483648 bytes)\n", folder);
      break;
  }
}

}  // namespace treebake
