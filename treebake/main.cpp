// treebake folder outfile [options]: packs a folder into an archive and writes it as a
// C++, C#, D or Go byte-array literal, or as raw bytes.
#include <cstdio>

#include "tool/ustring.h"
#include "treebake/command_line.h"
#include "treebake/output_file.h"
#include "treebake/pack_folder.h"
#include "treebake/sinks.h"

using namespace treebake;

int main(int argc, char** argv) {
  run_options options;
  switch (read_options(argc, argv, options)) {
    case options_status::usage: fputs(usage_text, stderr); return 1;
    case options_status::form_conflict: fputs(form_conflict_text, stderr); return 1;
    case options_status::ok: break;
  }
  const char* folder_argument = argv[1];
  const char* output_argument = argv[2];
  const form_texts& form = texts_of(options.form);

  output_file output(output_argument);  // the text goes there as it is made
  int line_counter = 0;
  if (form.opening) append_formatted(output, form.opening, options.variable_name.c_str());
  tool::pack_status status;
  {
    tool::ustring folder(folder_argument);
    tool::byte_sink sink;
    if (options.form == output_form::binary) sink = binary_sink{output};
    else sink = text_sink{output, line_counter};
    status = pack_folder(folder.chars(), options.include.chars(), options.exclude.chars(), sink);
  }
  if (status != tool::pack_status::ok) {
    report_limit(status, folder_argument);
    return 3;
  }
  if (form.closing) append_formatted(output, "%s", form.closing);

  switch (output.finish()) {
    case write_result::unchanged: fputs("resources not changed\n", stdout); return 0;
    case write_result::written: return 0;
    case write_result::cannot_open: fprintf(stderr, "cannot open %s for writing\n", output_argument); return 2;
    case write_result::cannot_write: fprintf(stderr, "cannot write %s\n", output_argument); return 2;
  }
  return 2;
}
