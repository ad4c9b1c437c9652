// The builder on a small random tree: the tree is written to a scratch folder, packed
// with random include and exclude lists, and every file read back from the archive by
// its name in another letter case: present, with its exact bytes, exactly when the lists
// select it. Names differ after case folding, so each has exactly one entry.
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tool/ustring.h"
#include "tool/vrx.h"
#include "tool/wildcard.h"

namespace fs = std::filesystem;
using namespace tool;

namespace {

// Few letters, so that names share prefixes and the index branches; a two-byte and a
// three-byte character for units past ASCII.
const char* const pieces[] = {"a", "b", "A", "B", "z", ".", "-", " ", "_", "0", "\xC3\xA9", "\xE2\x82\xAC"};

const fs::path& scratch() {
  static const fs::path root = fs::temp_directory_path() / ("treebake-fuzz-pack." + std::to_string(getpid()));
  return root;
}

std::string folded(const std::string& s) {
  std::string f = s;
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return f;
}

std::string swapped_case(const std::string& s) {
  std::string f = s;
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    else if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return f;
}

std::string random_name(FuzzedDataProvider& in) {
  std::string name;
  const size_t length = in.ConsumeIntegralInRange<size_t>(1, 6);
  for (size_t i = 0; i < length; ++i) name += pieces[in.ConsumeIntegralInRange<size_t>(0, std::size(pieces) - 1)];
  // "." and ".." are not names a folder can hold.
  if (name == "." || name == "..") name += "x";
  return name;
}

// The walk skips names that start with ".", folders included.
// A ';'-separated list of a few short patterns over the names' own pieces.
std::string random_list(FuzzedDataProvider& in) {
  static const char* const parts[] = {"*", "?", "a", "b", "A", "/", ".", "[a-b]", "[^a]", "#", "\\*", "*/*"};
  std::string list;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < count; ++i) {
    if (i) list += ";";
    const size_t length = in.ConsumeIntegralInRange<size_t>(1, 4);
    for (size_t k = 0; k < length; ++k) list += parts[in.ConsumeIntegralInRange<size_t>(0, std::size(parts) - 1)];
  }
  return list;
}

bool matches_any(const ustring& name, const std::string& list) {
  size_t from = 0;
  while (from < list.size()) {
    size_t cut = list.find(';', from);
    if (cut == std::string::npos) cut = list.size();
    if (wmatch(name.chars(), ustring(list.substr(from, cut - from).c_str()).c_str()) >= 0) return true;
    from = cut + 1;
  }
  return false;
}

bool hidden(const std::string& path) {
  return path[0] == '.' || path.find("/.") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string include = random_list(in), exclude = random_list(in);
  const fs::path& root = scratch();
  fs::remove_all(root);
  fs::create_directories(root);

  struct file {
    std::string name, contents;
  };
  std::vector<file> files;
  std::set<std::string> taken;  // folded names of files and of folders on their paths
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count && in.remaining_bytes(); ++i) {
    std::string path;
    const size_t depth = in.ConsumeIntegralInRange<size_t>(0, 2);
    bool clash = false;
    std::vector<std::string> folders;
    for (size_t d = 0; d < depth; ++d) {
      path += random_name(in);
      // A folder's name must not be a file's.
      if (taken.count(folded(path)) && !taken.count(folded(path) + "/")) clash = true;
      folders.push_back(folded(path));
      path += "/";
    }
    path += random_name(in);
    if (clash || taken.count(folded(path))) continue;
    for (const std::string& f : folders) {
      taken.insert(f + "/");
      taken.insert(f);
    }
    taken.insert(folded(path));
    std::string contents = in.ConsumeRandomLengthString(4096);
    // Repeats give the compressor something to find.
    if (in.ConsumeBool()) contents += contents + contents;
    files.push_back({path, contents});
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << contents;
  }

  std::vector<unsigned char> bytes;
  vrx builder;
  const ustring folder(root.c_str());
  const ustring include_units(include.c_str()), exclude_units(exclude.c_str());
  pack_options options;
  options.include = include_units.chars();
  options.exclude = exclude_units.chars();
  options.progress = nullptr;
  const pack_status status = builder.pack(folder.chars(), options, [&bytes](slice<unsigned char> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return unsigned(piece.length);
  });
  if (status != pack_status::ok) abort();

  vrx reader;
  if (!reader.unpack(slice<unsigned char>(bytes.data(), bytes.size()))) abort();
  unsigned stored = 0;
  for (const file& f : files) {
    const ustring name(swapped_case(f.name).c_str());
    const slice<unsigned char> got = reader.get(name.c_str());
    // Empty, hidden and unselected files are left out of the archive; names are
    // matched as the walk spells them.
    const ustring as_walked(f.name.c_str());
    const bool chosen = (include.empty() || matches_any(as_walked, include)) && !matches_any(as_walked, exclude);
    if (hidden(f.name) || !chosen) {
      if (!got.empty()) abort();
      continue;
    }
    if (got.length != f.contents.size() || (got.length && memcmp(got.start, f.contents.data(), got.length)))
      abort();
    stored += !f.contents.empty();
  }
  if (reader.entries.length() != stored) abort();
  fs::remove_all(root);
  return 0;
}
