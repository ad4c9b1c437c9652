// Packing one folder again and again, as vrx::pack packs it, reading only the files
// that changed since the last pack. Internal to the library: the live folder's stage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tool/array.h"
#include "tool/ustring.h"
#include "tool/vrx.h"
#include "tool/vrx/stages.h"

namespace tool::vrx_stages {

// One packed state of the folder: the archive's tables, and a reader over them whose
// data area is held piece by piece, each file's stored bytes shared with every other
// snapshot in which the file is the same.
struct snapshot {
  std::vector<unsigned char> tables;
  vrx archive;
};

class repacker {
 public:
  // The selection of vrx::pack; progress, input and leave_out are not used.
  repacker(ustring folder, ustring include, ustring exclude, bool sorted,
           std::function<bool(slice<char>)> follow_link = {}, std::function<bool(slice<char16_t>)> keep = {});

  struct outcome {
    pack_status status = pack_status::ok;
    // The new state; null when its bytes are those of the last pack (or a limit was passed).
    std::shared_ptr<const snapshot> packed;
    // Names added, removed, or whose stored bytes changed, as the archive names them.
    array<ustring> changed;
    std::vector<ustring> folders;  // every folder the walk entered, the top one first
    bool walked = true;
  };

  // Packs the folder again. A file whose path is in dirty is read whatever its stamp
  // says; any other file whose stamp is what the last pack saw keeps the bytes stored
  // then, shared with the last snapshot, so nothing is held twice.
  //
  // When every dirty path is a file the last pack stored (edited, replaced or removed)
  // and the folder is packed sorted, it is not walked: the files are those of the last
  // pack, in its order, less those gone, which is what the walk would give if the
  // watcher's events are complete. Then outcome::walked is false and folders is empty; a
  // walk (walk set) checks that.
  outcome pack(const std::unordered_set<std::u16string>& dirty, bool walk = false);

  const std::shared_ptr<const snapshot>& last() const { return last_; }

  // What a walk now finds against the last pack: a poll, for folders whose changes no
  // event tells. Reads no file and says nothing; a missing or unreadable folder holds no
  // files. restamped: only files the last pack saw changed stamps, their paths added to
  // changed (a pack with them as dirty need not walk); other_files: files came or went.
  enum class poll_result { same, restamped, other_files };
  poll_result poll(std::unordered_set<std::u16string>& changed) const;

 private:
  // A file's stored bytes in the last snapshot.
  struct stored_file {
    ustring name;
    file_stamp stamp;
    std::shared_ptr<const stored_entry> bytes;
  };
  using file_table = std::unordered_map<std::u16string, stored_file>;

  const ustring folder_, include_, exclude_;
  const bool sorted_;
  const std::function<bool(slice<char>)> follow_link_;
  const std::function<bool(slice<char16_t>)> keep_;
  std::shared_ptr<const snapshot> last_;
  file_table files_;  // by path, as in last_
  std::vector<std::u16string> order_;  // the paths of files_ in the last pack's order
  // Every file the lists chose at the last pack, stored or not (empty, unreadable).
  std::unordered_map<std::u16string, file_stamp> seen_stamps_;
};

}  // namespace tool::vrx_stages
