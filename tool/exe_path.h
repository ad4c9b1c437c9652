// Where the running program's executable file lives.
#pragma once

#include "tool/ustring.h"

namespace tool {

// The executable's folder with a trailing "/", links resolved; empty when it cannot be found.
// Found once and kept: the running image does not move.
string executable_folder();

namespace detail {
// The ways executable_folder tries, in its order; each yields "" when unavailable.
string executable_folder_from_proc();
string executable_folder_from_exec_name();
}  // namespace detail

}  // namespace tool
