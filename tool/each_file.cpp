#include "tool/each_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "tool/ustring.h"

namespace tool {

namespace {

struct folder_id {
  dev_t device;
  ino_t inode;
  bool operator==(const folder_id&) const = default;
  bool operator<(const folder_id& o) const { return device != o.device ? device < o.device : inode < o.inode; }
};

// Closes the stream also when reading throws.
// Opened as a descriptor first: a descriptor number another thread used a moment ago
// is then a new one to the thread sanitizer too, which cannot see the one opendir opens.
struct dir_stream {
  DIR* dir = nullptr;
  explicit dir_stream(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir = fdopendir(fd);
    if (!dir) {
      const int error = errno;
      close(fd);
      errno = error;
    }
  }
  ~dir_stream() {
    if (dir) closedir(dir);
  }
  dir_stream(const dir_stream&) = delete;
  dir_stream& operator=(const dir_stream&) = delete;
};

int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

found_file found_file_of(slice<char16_t> path, const struct stat& info) {
  return found_file{path, uint64_t(info.st_dev), uint64_t(info.st_ino), uint64_t(info.st_size),
                    nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

namespace {

struct listed_name {
  string narrow;
  ustring wide;
  unsigned char type;  // as readdir reports it: DT_UNKNOWN when the file system does not say
};

bool is_link(const string& path, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_LNK;
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

class walker {
 public:
  walker(const walk_options& options, std::function<void(const found_file&)> callback)
      : options_(options), callback_(std::move(callback)) {}

  int walk(const string& folder) {
    std::vector<listed_name> names;
    if (!list(folder, names)) return 0;
    if (options_.entered) options_.entered(ustring(folder).chars());
    if (options_.sorted)
      std::sort(names.begin(), names.end(),
                [](const listed_name& a, const listed_name& b) { return a.wide < b.wide; });

    int count = 0;
    for (const listed_name& name : names) {
      string path = folder + "/" + name.narrow;
      if (options_.follow_link && is_link(path, name.type) && !options_.follow_link(path.chars())) continue;
      struct stat info;
      if (stat(path.c_str(), &info) != 0) {
        // A link to nothing is no loss; anything else hides what the entry holds.
        if (errno != ENOENT && errno != ELOOP) report(path, errno, false);
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        folder_id id{info.st_dev, info.st_ino};
        if (std::find(on_path_.begin(), on_path_.end(), id) != on_path_.end()) continue;
        // Links that each lead twice to the folder below double the paths at every
        // level: every folder is walked once, at the first path that reaches it.
        if (walked_.count(id)) {
          report(path, EEXIST, true);
          continue;
        }
        count += walk(path);
      } else {
        ustring wide(path.chars());
        callback_(found_file_of(wide.chars(), info));
        ++count;
      }
    }
    on_path_.pop_back();
    return count;
  }

 private:
  // Reads the folder's names whole, so that they can be sorted and so that only one
  // stream is open at a time however deep the tree. Pushes the folder onto on_path_.
  bool list(const string& folder, std::vector<listed_name>& names) {
    dir_stream stream(folder.c_str());
    if (!stream.dir) {
      report(folder, errno, true);
      return false;
    }
    struct stat info;
    if (fstat(dirfd(stream.dir), &info) == 0) {
      on_path_.push_back({info.st_dev, info.st_ino});
      walked_.insert(on_path_.back());
    } else {
      on_path_.push_back({0, 0});
    }
    while (dirent* entry = readdir(stream.dir)) {
      listed_name name{string(entry->d_name), ustring(), entry->d_type};
      if (name.narrow[0] == '.') continue;
      name.wide = ustring(name.narrow.chars());
      if (string(name.wide.chars()) != name.narrow) {
        report(folder + "/" + name.narrow, EILSEQ, false);
        continue;
      }
      names.push_back(std::move(name));
    }
    return true;
  }

  void report(const string& path, int error, bool folder) {
    if (options_.left_out) options_.left_out(path.chars(), error, folder);
  }

  const walk_options& options_;
  std::function<void(const found_file&)> callback_;
  // The folders from the top down to the current one, so that a symbolic link leading
  // back up is not walked round forever.
  std::vector<folder_id> on_path_;
  std::set<folder_id> walked_;  // every folder listed so far
};

}  // namespace

int each_file(slice<char16_t> folder, const walk_options& options,
              std::function<void(const found_file&)> callback) {
  string narrow;
  narrow.set(folder);
  return walker(options, std::move(callback)).walk(narrow);
}

int each_file(slice<char16_t> folder, std::function<void(slice<char16_t>)> callback) {
  // An empty callable fails at the first file, as calling it would.
  std::function<void(const found_file&)> forward;
  if (callback) forward = [&callback](const found_file& f) { callback(f.path); };
  else forward = [](const found_file&) { throw std::bad_function_call(); };
  return each_file(folder, walk_options(), std::move(forward));
}

}  // namespace tool
