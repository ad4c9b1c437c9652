// The output file, written while it is produced.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "treebake/sinks.h"

namespace treebake {

enum class write_result { unchanged, written, cannot_open, cannot_write };

// While the new output equals the existing file it is only compared with it; from the
// first difference on it goes into a temporary file in the same folder, which replaces
// the output in finish() once complete. So an unchanged output is never written (an
// empty or unreadable file never counts as unchanged) and a failed run leaves the old
// output (or none) in place. A symbolic link's target is replaced, not the link; an
// existing output keeps its owner and permission bits. Devices and pipes are written
// directly, as fopen "wb" would.
class output_file : public byte_output {
 public:
  explicit output_file(const char* path);
  // Without finish(): the old output stays as it was and no temporary file is left.
  ~output_file() override;

  // Whether the output can be opened for writing, asked before anything is produced so
  // that a run bound to fail at the end stops before the walk. Creates nothing.
  bool openable() const;

  write_result finish();

 protected:
  void take(tool::slice<unsigned char> bytes) override;

 private:
  enum class state { comparing, writing, in_place, failed };

  bool find_target(std::string& target) const;
  void start_writing();
  void write(tool::slice<unsigned char> bytes);
  void fail(write_result why);
  int create_temporary_in_folder();
  void drop_temporary();
  unsigned char* scratch();

  std::string path_;
  state state_ = state::writing;
  write_result failure_ = write_result::cannot_write;
  bool exists_ = false;
  int stat_errno_ = 0;
  struct stat existing_ {};
  int previous_ = -1;       // the existing output, read while comparing
  uint64_t compared_ = 0;   // bytes equal to the existing output so far
  int descriptor_ = -1;     // the temporary file, or the device written in place
  std::string temporary_, target_;
  // The folder the output is made in, held open from the temporary file's creation to
  // its rename, so that no link swapped in meanwhile can move either; the names there.
  int folder_ = -1;
  std::string leaf_, temporary_name_;
  std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace treebake
