// The C++ side of the reader tests: tool::vrx and uctolower answer the same probes the
// C#, D and Go test programs answer, in the same text, so a diff compares them.
//   probe_reference expect folder archive paths-out   expected probe lines, from disk
//   probe_reference probe archive paths               what tool::vrx finds
//   probe_reference list folder archive               expected listing, from disk
//   probe_reference fold                              every unit uctolower changes
//   probe_reference damage archive paths              probes on every damaged copy
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tool/uctype.h"
#include "tool/ustring.h"
#include "tool/vrx.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;

bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "length fnv1a32", or "-" for nothing: the result text of every reader.
std::string result(const unsigned char* p, uint64_t n) {
  if (n == 0) return "-";
  uint32_t hash = 2166136261u;
  for (uint64_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
  return std::to_string(n) + " " + std::to_string(hash);
}
std::string result(const bytes& b) { return result(b.data(), b.size()); }

std::u16string wide(const std::string& utf8) {
  tool::ustring w(utf8.c_str());
  return std::u16string(w.c_str(), size_t(w.chars().length));
}
std::string narrow(const std::u16string& units) {
  tool::ustring w(units.c_str());
  tool::string n(w);
  return std::string(n.c_str(), size_t(n.chars().length));
}
std::u16string mapped(std::u16string s, unsigned long (*map)(unsigned long)) {
  for (char16_t& u : s) u = char16_t(map(u));
  return s;
}

std::string probe(tool::vrx& archive, const std::string& path) {
  const std::u16string units = wide(path);
  tool::slice<unsigned char> got = archive.get(units.c_str());
  return result(got.start, got.length);
}

// Spelled out: g++ 12 warns falsely (-Wrestrict) on literal + std::string.
std::string cat(const char* head, const std::string& tail) {
  std::string joined(head);
  joined += tail;
  return joined;
}

bool hidden(const fs::path& relative) {
  for (const auto& part : relative)
    if (part.string().starts_with(".")) return true;
  return false;
}

struct file {
  std::string name;  // relative, '/'-separated
  bytes contents;
};

// The files the builder packs: non-empty, nothing hidden.
std::vector<file> packed_files(const fs::path& folder) {
  std::vector<file> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const fs::path relative = fs::relative(item.path(), folder);
    if (!item.is_regular_file() || hidden(relative)) continue;
    bytes contents = read_file(item.path());
    if (!contents.empty()) files.push_back({relative.generic_string(), std::move(contents)});
  }
  std::sort(files.begin(), files.end(), [](const file& a, const file& b) { return a.name < b.name; });
  return files;
}

tool::slice<unsigned char> view(bytes& data) { return tool::slice<unsigned char>(data.data(), data.size()); }

int expect(const char* folder, const char* archive_path, const char* paths_out) {
  bytes data = read_file(archive_path);
  tool::vrx archive(view(data));
  const std::vector<file> files = packed_files(folder);
  std::map<std::u16string, std::vector<const file*>> by_folded;
  for (const file& f : files) by_folded[mapped(wide(f.name), tool::uctolower)].push_back(&f);

  std::ofstream paths(paths_out, std::ios::binary);
  int failures = 0;
  auto line = [&](const std::string& path, const std::string& want) {
    paths << path << '\n';
    printf("%s\t%s\n", path.c_str(), want.c_str());
  };
  for (const file& f : files) {
    const std::u16string units = wide(f.name);
    const auto& twins = by_folded[mapped(units, tool::uctolower)];
    // Names that fold alike are one entry holding one of the files (the later packed).
    std::string want = result(f.contents);
    if (twins.size() > 1) {
      want = probe(archive, f.name);
      bool one_of = false;
      for (const file* t : twins) one_of |= result(t->contents) == want;
      if (!one_of) {
        fprintf(stderr, "%s: the entry holds none of the files that fold to its name\n", f.name.c_str());
        ++failures;
      }
    }
    const unsigned number = archive.find(units.c_str());
    const std::string forms[] = {
        f.name, narrow(mapped(units, tool::uctoupper)), cat("./", f.name), cat("no/such/../../", f.name),
        cat("a/./b/../../", f.name), cat("#", std::to_string(number - 1)),
        cat("# ", std::to_string(number - 1)),
        // From the root ".." stays at the root, as in a URL path.
        cat("/../", f.name), cat("/x/../../", f.name), cat("/../../", f.name),
        // Resolved to a path from the root, read as one: ".//a" is "/a".
        cat(".//", f.name), cat("x/..//", f.name), cat("././/", f.name),
    };
    for (const std::string& path : forms) {
      if (probe(archive, path) != want) {
        fprintf(stderr, "%s: tool::vrx gives %s, want %s\n", path.c_str(), probe(archive, path).c_str(),
                want.c_str());
        ++failures;
      }
      line(path, want);
    }
    // A leading "/" is ignored by the readers.
    line(cat("/", f.name), want);
  }
  // Paths that find nothing, or not what a careless reader would find.
  const std::string others[] = {
      "missing.txt", ".hidden", cat("#", std::to_string(files.size() + 5)), "#", "#0x", "# ", "#-1",
      "#99999999999", "#4294967296", "", ".", "..", "/", cat("../", files[0].name),
      cat("a/../../", files[0].name), cat("../../", files[0].name), files[0].name + "/",
      files[0].name + "x", cat("/..//", files[0].name),
      files[0].name.substr(0, files[0].name.size() - 1), cat("//", files[0].name),
      cat("no/such/", files[0].name), cat("#\t", "0"), cat("#0", " "), cat("#\u00a0", "0"), cat("#\u3000", "0"),
  };
  for (const std::string& path : others) line(path, probe(archive, path));
  return failures ? 1 : 0;
}

void probe_all(tool::vrx& archive, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) printf("%s\t%s\n", path.c_str(), probe(archive, path).c_str());
}

int list(const char* folder, const char* archive_path) {
  bytes data = read_file(archive_path);
  tool::vrx archive(view(data));
  std::map<std::u16string, unsigned> numbers;
  for (const file& f : packed_files(folder)) {
    const std::u16string units = wide(f.name);
    numbers[mapped(units, tool::uctolower)] = archive.find(units.c_str());
  }
  // std::map orders the folded names by code unit, as the index walk does.
  for (const auto& [name, number] : numbers) {
    const tool::vrx::entry& e = archive.entry_at(number);
    printf("list\t%u\t%u\t%u\t%s\n", number, e.uncompressed_size ? e.uncompressed_size : e.stored_size,
           e.stored_size, narrow(name).c_str());
  }
  return 0;
}

int fold() {
  for (unsigned long u = 0; u < 0x10000; ++u) {
    const unsigned long folded = tool::uctolower(u) & 0xFFFF;
    if (folded != u) printf("%04lX %04lX\n", u, folded);
  }
  return 0;
}

int damage(const char* archive_path, const char* paths_file) {
  const bytes intact = read_file(archive_path);
  const std::vector<std::string> paths = read_lines(paths_file);
  auto run = [&](const std::string& label, bytes copy) {
    printf("case %s\n", label.c_str());
    tool::vrx archive(view(copy));
    probe_all(archive, paths);
  };
  for (size_t n = 0; n < intact.size(); ++n) run(cat("cut ", std::to_string(n)), bytes(intact.begin(), intact.begin() + n));
  for (size_t at = 0; at < intact.size(); ++at) {
    for (unsigned flip : {0x01u, 0x80u, 0xFFu}) {
      bytes copy = intact;
      copy[at] ^= (unsigned char)flip;
      run(cat("flip ", std::to_string(at)) + " " + std::to_string(flip), copy);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "expect" && argc == 5) return expect(argv[2], argv[3], argv[4]);
  if (mode == "probe" && argc == 4) {
    bytes data = read_file(argv[2]);
    tool::vrx archive(view(data));
    probe_all(archive, read_lines(argv[3]));
    return 0;
  }
  if (mode == "list" && argc == 4) return list(argv[2], argv[3]);
  if (mode == "fold" && argc == 2) return fold();
  if (mode == "damage" && argc == 4) return damage(argv[2], argv[3]);
  fprintf(stderr, "usage: probe_reference expect|probe|list|fold|damage ...\n");
  return 2;
}
