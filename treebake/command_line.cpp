#include "treebake/command_line.h"

#include <cstring>

namespace treebake {

const char usage_text[] =
    "usage: treebake.exe folder outfile [options]\n\n"
    "[-i \"foo/*;...\"]          include files or folders, if defined only matching items are included\n"
    "[-x \"*.ex1;*.ex2;...\"]    exclude files or folders, if defined matching items are excluded from archive\n\n"
    "[-v \"varname\"]            name of blob variable\n"
    "[-csharp]                 generates C# class with a byte[] field literal\n"
    "[-dlang]                  generates D ubyte[] literal\n"
    "[-go]                     generates Go []byte literal\n"
    "[-binary]                 generates binary file\n";

const char added_options_text[] =
    "[-cpp]                    generates C++ unsigned char[] literal (the default)\n\n"
    "[-sort]                   packs each folder's names in sorted order (the default): the same bytes on every machine\n"
    "[-unsorted]               packs each folder's names in the order the system lists them, not sorted\n"
    "[-files-from \"list\"]      packs the files the list names (relative to the folder, one a line), no walk\n"
    "[-quiet]                  prints no progress lines\n"
    "[-d \"depfile\"]            writes a make rule listing every folder walked and file packed\n\n"
    "treebake --help | -h      prints this text\n"
    "treebake --version        prints the version\n";

const char version_text[] = "treebake " TREEBAKE_VERSION "\n";

const char form_conflict_text[] = "Error: either one of: -go, -dlang, -csharp or -binary\n";

namespace {

constexpr output_form all_forms[] = {output_form::cpp, output_form::csharp, output_form::dlang,
                                     output_form::go, output_form::binary};

bool is(const char* argument, const char* option) { return strcmp(argument, option) == 0; }

}  // namespace

options_status read_options(int argc, char** argv, run_options& options) {
  if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) return options_status::help;
  if (argc == 2 && is(argv[1], "--version")) return options_status::version;
  if (argc < 3) return options_status::usage;
  int form_options = 0;
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    if (is(arg, "-v") || is(arg, "-x") || is(arg, "-i") || is(arg, "-d") || is(arg, "-files-from")) {
      if (i + 1 >= argc) return options_status::usage;
      const char* value = argv[++i];
      if (is(arg, "-files-from")) options.files_from = value;
      else if (arg[1] == 'v') options.variable_name = tool::string(value);
      else if (arg[1] == 'x') options.exclude = tool::ustring(value);
      else if (arg[1] == 'i') options.include = tool::ustring(value);
      else options.depfile = value;
      continue;
    }
    if (is(arg, "-sort")) options.sorted = true;  // the default; still accepted
    if (is(arg, "-unsorted")) options.sorted = false;
    if (is(arg, "-quiet")) options.quiet = true;
    for (output_form form : all_forms) {
      if (is(arg, texts_of(form).option)) {
        options.form = form;
        ++form_options;
      }
    }
  }
  // Checked after the whole walk, so a missing value is reported before a conflict.
  return form_options > 1 ? options_status::form_conflict : options_status::ok;
}

}  // namespace treebake
