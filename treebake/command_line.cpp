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

const char form_conflict_text[] = "Error: either one of: -go, -dlang, -csharp or -binary\n";

namespace {

constexpr output_form all_forms[] = {output_form::cpp, output_form::csharp, output_form::dlang,
                                     output_form::go, output_form::binary};

bool is(const char* argument, const char* option) { return strcmp(argument, option) == 0; }

}  // namespace

options_status read_options(int argc, char** argv, run_options& options) {
  if (argc < 3) return options_status::usage;
  int form_options = 0;
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    if (is(arg, "-v") || is(arg, "-x") || is(arg, "-i")) {
      if (i + 1 >= argc) return options_status::usage;
      const char* value = argv[++i];
      if (arg[1] == 'v') options.variable_name = tool::string(value);
      else if (arg[1] == 'x') options.exclude = tool::ustring(value);
      else options.include = tool::ustring(value);
      continue;
    }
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
