// Embeds the fixture archive, prints "length fnv1a32" of the array, and checks that every
// file of the fixture folder comes back from tool::vrx with its bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixture_resources.h"
#include "tool/vrx.h"

namespace fs = std::filesystem;

namespace {

// Counted rather than fatal, so one run reports each mismatch; main turns it into the exit status.
int failures = 0;

std::string bytes_of(tool::slice<unsigned char> s) {
  return std::string(reinterpret_cast<const char*>(s.start), size_t(s.length));
}

// With want empty, this passes when get() returns no bytes for the path.
void expect(tool::vrx& archive, const std::string& path, const std::string& want) {
  tool::ustring wide(path.c_str());
  std::string got = bytes_of(archive.get(wide.c_str()));
  if (got != want) {
    fprintf(stderr, "%s: %zu bytes, want %zu\n", path.c_str(), got.size(), want.size());
    ++failures;
  }
}

// The case flips after letters only, so "js/app.js" becomes "Js/ApP.jS".
std::string mixed_case(std::string s) {
  bool upper = true;
  for (char& c : s) {
    if (c >= 'a' && c <= 'z' && upper) c = char(c - 32);
    else if (c >= 'A' && c <= 'Z' && !upper) c = char(c + 32);
    if (isalpha((unsigned char)c)) upper = !upper;
  }
  return s;
}

// Tests each part of the path, so a plain file inside a dot folder is hidden too.
bool hidden(const fs::path& relative) {
  for (const auto& part : relative)
    if (part.string().starts_with(".")) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t hash = 2166136261u;
  for (unsigned char b : resources) hash = (hash ^ b) * 16777619u;
  printf("%zu %lu\n", sizeof resources, (unsigned long)hash);
  // Without a folder there is nothing to compare with, and the printed line is the whole result.
  if (argc != 2) return 0;

  tool::vrx archive(tool::slice<unsigned char>(resources, sizeof resources));
  fs::path folder = argv[1];
  unsigned files = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    fs::path relative = fs::relative(item.path(), folder);
    if (!item.is_regular_file() || hidden(relative)) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = relative.generic_string();
    if (contents.empty()) {
      expect(archive, name, "");  // empty files are left out
      continue;
    }
    // Counts non-empty files only, to match the archive's entries below.
    ++files;
    expect(archive, name, contents);
    expect(archive, mixed_case(name), contents);
    expect(archive, "./" + name, contents);
    // The two ".." cancel the two made-up folders, which need not exist.
    expect(archive, "no/such/../../" + name, contents);
    tool::ustring wide(name.c_str());
    // find() counts from 1 and keeps 0 for absent, while "#N" and get(N) count from 0: a result of
    // 1 is read back as "#0".
    unsigned number = archive.find(wide.c_str());
    if (number == 0) {
      fprintf(stderr, "%s: not in the index\n", name.c_str());
      ++failures;
      continue;
    }
    expect(archive, "#" + std::to_string(number - 1), contents);
    if (bytes_of(archive.get(number - 1)) != contents) ++failures;
  }
  // Catches entries the loop never looks up, such as a hidden or empty file that was packed.
  if (archive.entries.length() != files) {
    fprintf(stderr, "%llu entries for %u files\n", (unsigned long long)archive.entries.length(), files);
    ++failures;
  }
  expect(archive, "missing.txt", "");
  expect(archive, ".hidden", "");
  // One past the last entry: with 3 files "#0" to "#2" exist and "#3" must give nothing.
  expect(archive, "#" + std::to_string(files), "");
  return failures ? 1 : 0;
}
