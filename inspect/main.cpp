// treebake-inspect archive list | cat <path> | extract <folder> | verify (the command may
// also come first). Reads an archive in raw form or as a generated C++, C#, D or Go source.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "inspect/archive_file.h"
#include "inspect/extract.h"
#include "inspect/verify.h"
#include "tool/printable.h"
#include "tool/vrx.h"

namespace {

const char usage_text[] =
    "usage: treebake-inspect archive list             every stored name with its sizes\n"
    "       treebake-inspect archive cat <path>       one file's bytes to standard output\n"
    "       treebake-inspect archive extract <folder> every file into the folder\n"
    "       treebake-inspect archive verify           checks every rule of the format\n"
    "       treebake-inspect --help | --version\n"
    "The archive is raw (-binary) or a generated C++, C#, D or Go source; the command may come first.\n";

const char version_text[] = "treebake-inspect " TREEBAKE_VERSION "\n";

// Exit statuses.
enum { ok = 0, usage = 1, unreadable = 2, damaged = 3, not_found = 4, not_extracted = 5, out_of_memory = 6 };

// The command's progress lines show the stored size in whole percent rounded down; so
// does the listing.
uint64_t percent(uint64_t part, uint64_t whole) { return whole ? 100 * part / whole : 100; }

bool is_command(const char* word) {
  for (const char* command : {"list", "cat", "extract", "verify"})
    if (!strcmp(word, command)) return true;
  return false;
}

// What cat and extract take after the command; null for the others.
const char* value_of(const char* command) {
  if (!strcmp(command, "cat")) return "the path of an entry";
  if (!strcmp(command, "extract")) return "a folder";
  return nullptr;
}

// "list f.bin" as well as "f.bin list"; a file named like a command is read as the archive.
bool command_first(int argc, char** argv) { return argc >= 3 && is_command(argv[1]) && !is_command(argv[2]); }

int refuse(const tool::string& problem) {
  fprintf(stderr, "treebake-inspect: %s\n", problem.c_str());
  fputs(usage_text, stderr);
  return usage;
}

int list(tool::vrx& archive) {
  uint64_t count = 0, stored = 0, size = 0;
  printf("%7s %12s %12s %6s  %s\n", "entry", "stored", "size", "ratio", "name");
  archive.each([&](const tool::vrx::listing& item) {
    const uint64_t packed = item.stored.stored_size;
    const uint64_t full = item.stored.uncompressed_size ? item.stored.uncompressed_size : packed;
    const tool::string name = tool::printable(item.name);
    printf("%7u %12" PRIu64 " %12" PRIu64 " %5" PRIu64 "%%  %s\n", item.number, packed, full,
           percent(packed, full), name.c_str());
    ++count;
    stored += packed;
    size += full;
  });
  printf("%" PRIu64 " entries, %" PRIu64 " bytes stored for %" PRIu64 " (%" PRIu64 "%%)%s\n", count, stored, size,
         percent(stored, size), archive.wide() ? ", wide form" : "");
  return ok;
}

int cat(tool::vrx& archive, const char* path, const char* file) {
  const tool::slice<unsigned char> data = archive.get(std::string_view(path));
  if (data.empty()) {
    // An entry that does not decompress is damage (or no memory, and verify throws).
    const tool::string problem = inspect::verify(archive.bytes, inspect::check_depth::contents);
    if (!problem.empty()) {
      fprintf(stderr, "treebake-inspect: %s: %s\n", file, problem.c_str());
      return damaged;
    }
    fprintf(stderr, "treebake-inspect: %s: no entry %s\n", file,
            tool::printable(tool::slice<char>(path, strlen(path))).c_str());
    return not_found;
  }
  if (fwrite(data.start, 1, size_t(data.length), stdout) != data.length || fflush(stdout) != 0) {
    fprintf(stderr, "treebake-inspect: cannot write to standard output: %s\n", strerror(errno));
    return unreadable;
  }
  return ok;
}

int run(int argc, char** argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    fputs(usage_text, stdout);
    return ok;
  }
  if (argc == 2 && !strcmp(argv[1], "--version")) {
    fputs(version_text, stdout);
    return ok;
  }
  if (argc < 2) {
    fputs(usage_text, stderr);
    return usage;
  }
  if (argc == 2) return refuse(is_command(argv[1]) ? tool::string("no archive given")
                                                   : tool::string::format("no command after %s", argv[1]));
  const char* file = argv[command_first(argc, argv) ? 2 : 1];
  const char* command = argv[command_first(argc, argv) ? 1 : 2];
  if (!is_command(command))
    return refuse(tool::string::format("unknown command %s (list, cat, extract or verify)", command));
  const char* value = value_of(command);
  if (value && argc < 4) return refuse(tool::string::format("%s needs %s", command, value));
  const int end = value ? 4 : 3;
  if (argc > end) return refuse(tool::string::format("unexpected argument %s", argv[end]));

  inspect::archive_file input;
  if (!input.open(file)) {
    fprintf(stderr, "treebake-inspect: %s\n", input.problem().c_str());
    return unreadable;
  }
  const bool full = !strcmp(command, "verify");
  const tool::string problem =
      inspect::verify(input.bytes(), full ? inspect::check_depth::contents : inspect::check_depth::tables);
  if (!problem.empty()) {
    fprintf(stderr, "treebake-inspect: %s: %s\n", file, problem.c_str());
    return damaged;
  }
  if (full) {
    printf("%s: intact (%s form)\n", file, input.form());
    return ok;
  }

  tool::vrx archive;
  if (!archive.unpack(input.bytes())) throw std::bad_alloc();  // the tables are sound: memory failed
  if (!strcmp(command, "list")) return list(archive);
  if (!strcmp(command, "cat")) return cat(archive, argv[3], file);
  const tool::string failed = inspect::extract(archive, argv[3]);
  if (!failed.empty()) {
    fprintf(stderr, "treebake-inspect: %s: %s\n", file, failed.c_str());
    return not_extracted;
  }
  uint64_t files = 0;
  archive.each([&](const tool::vrx::listing&) { ++files; });
  printf("%" PRIu64 " file%s extracted to %s\n", files, files == 1 ? "" : "s", argv[3]);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // An archive may need more memory than there is; say so, rather than end in an abort
  // or pass the failure off as damage or a missing entry.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    fflush(stdout);
    fprintf(stderr, "treebake-inspect: %s: out of memory\n", argc >= 2 ? argv[command_first(argc, argv) ? 2 : 1] : "");
    return out_of_memory;
  }
}
