// Writes every entry of an archive into files below a folder.
#pragma once

#include "tool/ustring.h"
#include "tool/vrx.h"

namespace inspect {

// True when the stored name may become a path below the extraction folder: not empty,
// not starting with "/", no empty, "." or ".." segment, no NUL.
bool safe_name(tool::slice<char16_t> name);

// Creates the folder (and its parents) when missing and writes each entry under its
// stored, lower-case name. Refuses the whole archive, writing nothing, when a name is
// not safe; never follows a symbolic link below the folder, and never opens what is
// already at a file's name: each file is written anew and renamed into place. Empty on
// success, else the message for the first failure. Throws std::bad_alloc when there is
// no memory to decompress an entry.
tool::string extract(tool::vrx& archive, const char* folder);

}  // namespace inspect
