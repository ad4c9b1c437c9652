// Reading the command line: treebake folder outfile [options].
#pragma once

#include "tool/ustring.h"
#include "treebake/sinks.h"

namespace treebake {

extern const char usage_text[];
extern const char form_conflict_text[];

struct run_options {
  tool::string variable_name{"resources"};
  tool::ustring include;
  tool::ustring exclude;
  output_form form = output_form::cpp;
};

enum class options_status { ok, usage, form_conflict };

// Options are exact, case-sensitive texts from the third argument on; anything else is
// passed over. The value of -v, -x or -i is never read as an option.
options_status read_options(int argc, char** argv, run_options& options);

}  // namespace treebake
