#include "tool/each_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "tool/ustring.h"

namespace tool {

namespace {

struct folder_id {
  dev_t device;
  ino_t inode;
  bool operator==(const folder_id&) const = default;
};

// Closes the stream also when the callback throws.
struct dir_stream {
  DIR* dir;
  explicit dir_stream(const char* path) : dir(opendir(path)) {}
  ~dir_stream() {
    if (dir) closedir(dir);
  }
  dir_stream(const dir_stream&) = delete;
  dir_stream& operator=(const dir_stream&) = delete;
};

// on_path holds the folders from the top down to this one, so that a symbolic link
// leading back up is not walked round forever.
int walk(const string& folder, std::function<void(slice<char16_t>)> callback,
         std::vector<folder_id>& on_path) {
  dir_stream stream(folder.c_str());
  if (!stream.dir) return 0;
  struct stat info;
  if (fstat(dirfd(stream.dir), &info) == 0) on_path.push_back({info.st_dev, info.st_ino});
  else on_path.push_back({0, 0});

  int count = 0;
  while (dirent* entry = readdir(stream.dir)) {
    string name(entry->d_name);
    if (name[0] == '.') continue;
    string path = folder + "/" + name;
    if (stat(path.c_str(), &info) != 0) continue;
    if ((info.st_mode & S_IFMT) == S_IFDIR) {
      folder_id id{info.st_dev, info.st_ino};
      bool seen = false;
      for (const folder_id& f : on_path) seen = seen || f == id;
      if (seen) continue;
      count += walk(path, callback, on_path);
    } else {
      ustring wide(path.chars());
      callback(wide.chars());
      ++count;
    }
  }
  on_path.pop_back();
  return count;
}

}  // namespace

int each_file(slice<char16_t> folder, std::function<void(slice<char16_t>)> callback) {
  string narrow;
  narrow.set(folder);
  std::vector<folder_id> on_path;
  return walk(narrow, std::move(callback), on_path);
}

}  // namespace tool
