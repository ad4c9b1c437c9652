// Shell-style wildcard matching of a whole text against a whole pattern.
//
//   *  any run (also across "/")    ?  one unit     #  one ASCII digit
//   [set] [^set] with ranges a-z    [] the "[" character
//   \  dropped outside a set; inside a set it makes the next unit a member
#pragma once

#include "tool/slice.h"

namespace tool {

// 0 when text (up to its count or a NUL unit) matches the NUL-terminated pattern, else -1.
int wmatch(const slice<char16_t>& text, const char16_t* pattern);
// The byte-for-byte twin of wmatch.
int match(const slice<char>& text, const char* pattern);
// Reduced syntax: "#" and "\" are ordinary characters and "[]" is an empty set.
// Returns text on a match, else null.
const char* match(const char* text, const char* pattern);

}  // namespace tool
