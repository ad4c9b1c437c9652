// Temporary files that must not outlive a run ended by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <string>

namespace treebake {

// mkstemp on the template, the file registered for removal should one of those signals
// end the process (unless it was ignored when the first one was created). Returns the
// descriptor, or -1 with errno set.
int create_temporary(std::string& name_template);
// The file was renamed or removed: a signal no longer removes anything at that name.
void forget_temporary(const std::string& name);

}  // namespace treebake
