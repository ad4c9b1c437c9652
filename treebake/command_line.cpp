/*
 * Turns the program's arguments into run_options, and words the message for arguments it refuses.
 * read_options first settles the lone help and version requests, then checks the two leading
 * positions, which it does not store, and then walks the rest once, writing each setting as it
 * meets it. Its status tells the caller what to do next, and problem holds a finished line of text
 * for the usage and form_conflict results. On those results options may already be partly filled.
 */
#include "treebake/command_line.h"

#include <sys/stat.h>

#include <cstring>

namespace treebake {

namespace {

const char usage_options_text[] =
    "[-i \"foo/*;...\"]          include files or folders, if defined only matching items are included\n"
    "[-x \"*.ex1;*.ex2;...\"]    exclude files or folders, if defined matching items are excluded from archive\n\n"
    "[-v \"varname\"]            name of blob variable\n"
    "[-csharp]                 generates C# class with a byte[] field literal\n"
    "[-dlang]                  generates D ubyte[] literal\n"
    "[-go]                     generates Go []byte literal\n"
    "[-binary]                 generates binary file\n";

// Both is_option and the form loop in read_options go through this table, so a form missing here
// is refused as an unknown option.
constexpr output_form all_forms[] = {output_form::cpp, output_form::csharp, output_form::dlang,
                                     output_form::go, output_form::binary};

// These two lists serve only is_option, and so the wording of refusals. read_options tests the
// same spellings itself, so a new option has to be added in both places.
const char* const flags[] = {"-sort", "-unsorted", "-quiet", "-compress"};
const char* const valued[] = {"-i", "-x", "-v", "-d", "-files-from"};

bool is(const char* argument, const char* option) { return strcmp(argument, option) == 0; }

bool is_option(const char* argument) {
  for (const char* flag : flags)
    if (is(argument, flag)) return true;
  for (const char* option : valued)
    if (is(argument, option)) return true;
  for (output_form form : all_forms)
    if (is(argument, texts_of(form).option)) return true;
  return false;
}

// What to say of an argument that is no option: "--quiet" was most likely meant as "-quiet".
std::string refusal(const char* argument) {
  // A lone "-" counts as a plain argument, not as an option.
  if (argument[0] != '-' || argument[1] == 0) return std::string("unexpected argument ") + argument + "\n";
  std::string said = std::string("unknown option ") + argument;
  if (argument[1] == '-' && is_option(argument + 1)) said += std::string(" (did you mean ") + (argument + 1) + "?)";
  return said + "\n";
}

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined does
// not.
bool is_folder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

const char added_options_text[] =
    "[-cpp]                    generates C++ unsigned char[] literal (the default)\n\n"
    "[-sort]                   packs each folder's names in sorted order (the default): the same bytes on every machine\n"
    "[-unsorted]               packs each folder's names in the order the system lists them, not sorted\n"
    "[-files-from \"list\"]      packs the files the list names (relative to the folder, one a line), no walk\n"
    "[-quiet]                  prints no progress lines\n"
    "[-compress]               stores name.br and name.gz beside each text, script, JSON, SVG, WebAssembly or font file\n"
    "[-d \"depfile\"]            writes a make rule listing every folder walked and file packed\n\n"
    "treebake --help | -h      prints this text\n"
    "treebake --version        prints the version\n";

const char version_text[] = "treebake " TREEBAKE_VERSION "\n";

void print_usage(FILE* to, const char* program) {
  const char* name = program && *program ? program : "treebake";
  // "/usr/bin/treebake" is shown as "treebake"; a name ending in "/" stays whole, since nothing
  // would be left of it.
  if (const char* slash = strrchr(name, '/'); slash && slash[1]) name = slash + 1;
  fprintf(to, "usage: %s folder outfile [options]\n\n%s", name, usage_options_text);
}

options_status read_options(int argc, char** argv, run_options& options, std::string& problem) {
  if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) return options_status::help;
  if (argc == 2 && is(argv[1], "--version")) return options_status::version;
  // The folder and the output come first: an option in their place was put before them.
  for (int i = 1; i < argc && i < 3; ++i)
    if (is_option(argv[i]) && !is_folder(argv[i])) {
      // A real folder that happens to be called "-sort" passes the test above and is taken as a
      // path.
      problem = std::string("the folder and the output file come first, then the options (") + argv[i] +
                " is an option)\n";
      return options_status::usage;
    }
  if (argc < 3) {
    if (argc < 2) problem = "no folder and no output file given\n";
    else if (argv[1][0] == '-' && argv[1][1] && !is_folder(argv[1])) problem = refusal(argv[1]);
    else problem = "no output file given\n";
    return options_status::usage;
  }
  const char* first_form = nullptr;
  const char* second_form = nullptr;
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    if (is(arg, "-v") || is(arg, "-x") || is(arg, "-i") || is(arg, "-d") || is(arg, "-files-from")) {
      if (i + 1 >= argc) {
        problem = std::string("option ") + arg + " needs a value\n";
        return options_status::usage;
      }
      // The next argument is the value whatever it looks like: "-x -quiet" excludes the pattern
      // "-quiet" and does not silence anything.
      const char* value = argv[++i];
      // -files-from is compared in full first; the other four differ in their first letter, and -d
      // is what remains.
      if (is(arg, "-files-from")) options.files_from = value;
      else if (arg[1] == 'v') options.variable_name = tool::string(value);
      else if (arg[1] == 'x') options.exclude = tool::ustring(value);
      else if (arg[1] == 'i') options.include = tool::ustring(value);
      else options.depfile = value;
      continue;
    }
    if (is(arg, "-sort") || is(arg, "-unsorted")) {  // sorted is the default; -sort still accepted
      // The letter after the dash is 's' for -sort and 'u' for -unsorted; when both are given, the
      // later one wins.
      options.sorted = arg[1] == 's';
      continue;
    }
    if (is(arg, "-quiet")) {
      options.quiet = true;
      continue;
    }
    if (is(arg, "-compress")) {
      options.compress = true;
      continue;
    }
    bool known = false;
    for (output_form form : all_forms) {
      if (!is(arg, texts_of(form).option)) continue;
      options.form = form;
      // Only the first two form options are kept for the message. The same one given twice also
      // fills both, so "-go -go" is a conflict.
      if (!first_form) first_form = arg;
      else if (!second_form) second_form = arg;
      known = true;
    }
    if (!known) {
      problem = refusal(arg);
      return options_status::usage;
    }
  }
  // Checked after the whole walk, so a missing value or an unknown option is reported
  // before a conflict.
  if (!second_form) return options_status::ok;
  problem = std::string("more than one form option: ") + first_form + " and " + second_form +
            "; give one of -cpp, -csharp, -dlang, -go or -binary\n";
  return options_status::form_conflict;
}

}  // namespace treebake
