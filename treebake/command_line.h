// Reading the command line: treebake folder outfile [options].
#pragma once

#include <cstdio>
#include <string>

#include "tool/ustring.h"
#include "treebake/sinks.h"

namespace treebake {

// --help prints the usage text, then this: the options it does not name.
extern const char added_options_text[];
extern const char version_text[];

// The usage text, naming the program as it was run (argv[0] without its folder).
void print_usage(FILE* to, const char* program);

struct run_options {
  tool::string variable_name{"resources"};
  tool::ustring include;
  tool::ustring exclude;
  output_form form = output_form::cpp;
  bool sorted = true;                // -unsorted keeps the system's listing order
  bool quiet = false;                // -quiet
  bool compress = false;             // -compress: brotli and gzip twins of web files
  const char* depfile = nullptr;     // -d
  const char* files_from = nullptr;  // -files-from: the files to pack, instead of a walk
};

// usage: the problem line (if any), then the usage text; form_conflict: the problem line.
enum class options_status { ok, usage, form_conflict, help, version };

// Options are exact, case-sensitive texts from the third argument on; any other argument
// there is refused. The value of -v, -x, -i, -d or -files-from is never read as an option. --help, -h
// and --version count only as the one argument. problem receives the line that says what
// was wrong (empty when too few arguments were given).
options_status read_options(int argc, char** argv, run_options& options, std::string& problem);

}  // namespace treebake
