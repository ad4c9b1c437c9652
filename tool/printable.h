// Names for messages: a file or entry name shown on a terminal must not carry control
// characters or escape sequences of its own.
#pragma once

#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool {

// The bytes as they are where they are valid UTF-8 and printable; each byte of an
// invalid sequence, of a C0 or C1 control character and DEL is shown as \xNN instead.
string printable(slice<char> bytes);
// The same for a UTF-16 name (a lone surrogate shows as the bytes of its UTF-8 form).
string printable(slice<char16_t> name);

}  // namespace tool
