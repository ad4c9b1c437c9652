#include "tool/vrx/repack.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "tool/each_file.h"

namespace tool::vrx_stages {

namespace {

std::u16string key(const ustring& s) { return std::u16string(s.c_str(), size_t(s.length())); }

// What the walk of this pack saw of a chosen file.
struct seen_file {
  std::u16string path;
  file_stamp stamp;
  bool reused = false;
};

}  // namespace

repacker::repacker(ustring folder, ustring include, ustring exclude, bool sorted,
                   std::function<bool(slice<char>)> follow_link, std::function<bool(slice<char16_t>)> keep)
    : folder_(std::move(folder)),
      include_(std::move(include)),
      exclude_(std::move(exclude)),
      sorted_(sorted),
      follow_link_(std::move(follow_link)),
      keep_(std::move(keep)) {}

repacker::outcome repacker::pack(const std::unordered_set<std::u16string>& dirty, bool walk) {
  outcome out;
  pack_options options;
  options.include = include_.chars();
  options.exclude = exclude_.chars();
  options.progress = nullptr;
  options.sorted = sorted_;
  options.follow_link = follow_link_;
  options.keep = keep_;

  std::unordered_map<std::u16string, seen_file> seen;  // by archive name
  items_t items;
  repack_hooks hooks;
  hooks.items = &items;
  hooks.entered = [&](slice<char16_t> folder) { out.folders.push_back(ustring(folder)); };
  hooks.reuse = [&](const candidate& file) -> handle<item_def> {
    seen_file& s = seen[key(file.name)];
    s.path = key(file.path);
    s.stamp = file.stamp;
    if (!last_ || dirty.count(s.path)) return handle<item_def>();
    auto earlier = files_.find(s.path);
    if (earlier == files_.end() || !(earlier->second.stamp == file.stamp)) return handle<item_def>();
    const stored_file& f = earlier->second;
    handle<item_def> item = new item_def;
    item->name = file.name;
    item->kept = f.bytes->stored();
    item->uncompressed_size = f.bytes->uncompressed_size();
    s.reused = true;
    return item;
  };

  // Only files the last pack stored changed: their stamps now, and the others' then.
  std::unordered_map<std::u16string, file_stamp> restamped;
  // Sorted only: the order the system lists a folder in may change with a save.
  bool known = last_ && !walk && !dirty.empty() && sorted_;
  for (auto it = dirty.begin(); known && it != dirty.end(); ++it) {
    if (!files_.count(*it)) {
      known = false;
      break;
    }
    struct stat info;
    const string narrow(slice<char16_t>(it->data(), it->size()));
    // A file made a link: only the walk asks whether to follow it.
    if (follow_link_ && lstat(narrow.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      known = false;
      break;
    }
    if (stat(narrow.c_str(), &info) != 0) {
      known = errno == ENOENT;  // gone: left out, as the walk would leave it
      continue;
    }
    if (S_ISDIR(info.st_mode)) known = false;  // a folder now: the walk finds what is in it
    const found_file f = found_file_of(slice<char16_t>(it->data(), it->size()), info);
    restamped[*it] = file_stamp{f.device, f.inode, f.size, f.modified_ns, f.changed_ns};
  }
  if (known) {
    out.walked = false;
    hooks.candidates = [&](const std::function<void(candidate)>& chosen) {
      for (const std::u16string& path : order_) {
        const stored_file& f = files_.at(path);
        file_stamp stamp = f.stamp;
        if (dirty.count(path)) {
          auto now = restamped.find(path);
          if (now == restamped.end()) continue;  // removed
          stamp = now->second;
        }
        chosen(candidate{ustring(slice<char16_t>(path.data(), path.size())), f.name, stamp});
      }
    };
  }

  // The sink keeps the tables; the data area is the items' bytes, held piece by piece.
  auto next = std::make_shared<snapshot>();
  uint64_t tables_size = 0;
  hooks.tables_sized = [&](uint64_t size) {
    tables_size = size;
    next->tables.reserve(size_t(size));
  };
  byte_sink sink = [&](slice<unsigned char> piece) {
    const uint64_t room = tables_size - std::min<uint64_t>(tables_size, next->tables.size());
    next->tables.insert(next->tables.end(), piece.begin(), piece.begin() + std::min<uint64_t>(room, piece.length));
    return unsigned(piece.length);
  };
  vrx index;
  out.status = run_stages(index, folder_.chars(), options, sink, hooks);
  // What a poll compares with, also when a limit keeps the last state: one pack per
  // change, not one per poll.
  if (out.walked) {
    seen_stamps_.clear();
    for (const auto& [name, file] : seen) seen_stamps_[file.path] = file.stamp;
  } else {
    for (const std::u16string& path : dirty) {
      auto now = restamped.find(path);
      if (now == restamped.end()) seen_stamps_.erase(path);
      else seen_stamps_[path] = now->second;
    }
  }
  if (out.status != pack_status::ok) return out;  // the last state stays

  file_table files;
  std::vector<std::u16string> order;
  order.reserve(items.length());
  std::vector<std::shared_ptr<const stored_entry>> data;
  data.reserve(items.length());
  for (const handle<item_def>& item : items) {
    const seen_file& s = seen[key(item->name)];
    auto earlier = files_.find(s.path);
    std::shared_ptr<const stored_entry> bytes;
    if (earlier != files_.end()) {
      const stored_file& f = earlier->second;
      const slice<unsigned char> now = item->stored();
      // Read again and found the same: the bytes stored then are kept, and shared.
      if (s.reused || (f.name == item->name && f.bytes->uncompressed_size() == item->uncompressed_size &&
                       f.bytes->stored().length == now.length &&
                       memcmp(f.bytes->stored().start, now.start, now.length) == 0))
        bytes = f.bytes;
    }
    if (!bytes) {
      out.changed.push(item->name);
      bytes = std::make_shared<const stored_entry>(std::move(item->data), item->uncompressed_size);
    }
    if (!files.count(s.path)) order.push_back(s.path);
    files[s.path] = stored_file{item->name, s.stamp, bytes};
    data.push_back(std::move(bytes));
  }
  for (const auto& [path, f] : files_)
    if (!files.count(path)) out.changed.push(f.name);
  files_ = std::move(files);
  order_ = std::move(order);
  items = items_t();  // the reused items point into the last snapshot's pieces

  // Equal bytes leave the last snapshot in place.
  if (last_ && out.changed.empty() && last_->tables == next->tables) return out;
  if (!next->archive.unpack(slice<unsigned char>(next->tables.data(), next->tables.size()), std::move(data))) {
    out.status = pack_status::too_large;  // cannot happen: the tables are the packer's own
    return out;
  }
  last_ = next;
  out.packed = last_;
  return out;
}

repacker::poll_result repacker::poll(std::unordered_set<std::u16string>& changed) const {
  pack_options options;
  options.include = include_.chars();
  options.exclude = exclude_.chars();
  options.progress = nullptr;
  options.sorted = sorted_;
  options.follow_link = follow_link_;
  options.keep = keep_;
  size_t known = 0;
  bool other = false, restamped = false;
  select_files(
      folder_.chars(), options,
      [&](candidate file) {
        std::u16string path = key(file.path);
        auto at = seen_stamps_.find(path);
        if (at == seen_stamps_.end()) {
          other = true;
          return;
        }
        ++known;
        if (at->second == file.stamp) return;
        restamped = true;
        changed.insert(std::move(path));
      },
      {}, false);
  if (other || known != seen_stamps_.size()) return poll_result::other_files;
  return restamped ? poll_result::restamped : poll_result::same;
}

}  // namespace tool::vrx_stages
