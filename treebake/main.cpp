// treebake folder outfile [options]: packs a folder into an archive and writes it as a
// C++, C#, D or Go byte-array literal, or as raw bytes.
#include <cstdio>
#include <string>

#include "treebake/command_line.h"
#include "treebake/depfile.h"
#include "treebake/files_from.h"
#include "treebake/output_file.h"
#include "treebake/pack_folder.h"
#include "treebake/sinks.h"
#include "treebake/streams.h"

using namespace treebake;

namespace {

// Turns a write result into an exit status: 0 when the file is as wanted, rewritten or not, else 2
// after a message. main relies on failure being non-zero.
int report_write(write_result result, const char* path) {
  switch (result) {
    case write_result::unchanged:
    case write_result::written: return 0;
    case write_result::cannot_open: fprintf(stderr, "cannot open %s for writing\n", path); return 2;
    case write_result::cannot_write: fprintf(stderr, "cannot write %s\n", path); return 2;
  }
  return 2;
}

}  // namespace

// Exit statuses: 1 for the command line, 4 for the folder or file list, 2 for a file that cannot
// be written, 3 for an archive limit. The checks come before packing, so a bad argument costs no
// walk.
int main(int argc, char** argv) {
  run_options options;
  std::string problem;
  switch (read_options(argc, argv, options, problem)) {
    case options_status::usage:
      fputs(problem.c_str(), stderr);
      print_usage(stderr, argv[0]);
      fputs(added_options_text, stderr);
      return 1;
    case options_status::form_conflict: fputs(problem.c_str(), stderr); return 1;
    case options_status::help: print_usage(stdout, argv[0]); fputs(added_options_text, stdout); return 0;
    case options_status::version: fputs(version_text, stdout); return 0;
    case options_status::ok: break;
  }
  const char* folder_argument = argv[1];
  const char* output_argument = argv[2];
  if (!folder_opens(folder_argument)) return 4;
  tool::array<tool::ustring> listed;
  if (options.files_from && !read_file_list(options.files_from, folder_argument, listed)) return 4;
  FILE* progress = progress_stream(output_argument, options.quiet);
  const form_texts& form = texts_of(options.form);

  output_file output(output_argument);  // the text goes there as it is made
  if (!output.openable()) return report_write(write_result::cannot_open, output_argument);
  // This temporary object only answers openable() and is gone at the end of the condition. The
  // depfile itself is written last, by inputs.write().
  if (options.depfile && !output_file(options.depfile).openable())
    return report_write(write_result::cannot_open, options.depfile);
  int line_counter = 0;
  if (form.opening) append_formatted(output, form.opening, options.variable_name.c_str());
  depfile inputs;
  // The list counts as an input too, so editing it alone re-packs.
  if (options.files_from) inputs.add(tool::ustring(options.files_from).chars());
  tool::pack_status status;
  {
    tool::byte_sink sink;
    if (options.form == output_form::binary) sink = binary_sink{output};
    else sink = text_sink{output, line_counter};
    // A null list means a walk. An empty list file still passes a pointer, to an array of no
    // names, so the two cases stay apart.
    status = pack_folder(folder_argument, output_argument, options, options.files_from ? &listed : nullptr,
                         progress, options.depfile ? &inputs : nullptr, sink);
  }
  // Returning without finish() lets output's destructor drop the temporary file, so the previous
  // output survives.
  if (status != tool::pack_status::ok) {
    report_limit(status, folder_argument);
    return 3;
  }
  // The closing text goes through "%s", so a percent sign in it is literal, while the opening text
  // is itself the format that takes the variable name.
  if (form.closing) append_formatted(output, "%s", form.closing);

  const write_result written = output.finish();
  if (written == write_result::unchanged) {
    if (progress) fputs("resources not changed\n", progress);
  } else if (int failed = report_write(written, output_argument)) {
    return failed;
  }
  if (!options.depfile) return 0;
  // Reached for an unchanged output too, as the inputs may differ though the bytes do not. A
  // failure here returns 2 with the new output already in place.
  return report_write(inputs.write(options.depfile, output_argument), options.depfile);
}
