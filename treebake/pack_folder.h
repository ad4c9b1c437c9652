// One archive per run: packs the folder through the sink, which receives the whole output.
#pragma once

#include <cstdio>

#include "tool/vrx.h"
#include "treebake/command_line.h"
#include "treebake/depfile.h"

namespace treebake {

// False, with a message on standard error, when the folder does not exist, is not a
// folder or cannot be opened.
bool folder_opens(const char* folder);

// Packs the folder with the run's options, passing over the output and depfile it is
// about to write: the listed files when listed is not null, otherwise all the walk finds. Progress lines go to progress (none when null); inputs, when not null,
// receives every folder walked and file chosen. Returns which archive limit the folder
// passed, if any; the sink then received nothing.
tool::pack_status pack_folder(const char* folder, const char* output, const run_options& options,
                              const tool::array<tool::ustring>* listed, FILE* progress, depfile* inputs, tool::byte_sink sink);

// Prints the message for a passed limit on standard error.
void report_limit(tool::pack_status status, const char* folder);

}  // namespace treebake
