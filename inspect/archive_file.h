// An archive read from a file: the raw bytes as -binary writes them, or the bytes of the
// byte-array literal in one of the generated C++, C#, D or Go sources.
#pragma once

#include <vector>

#include "tool/slice.h"
#include "tool/ustring.h"

namespace inspect {

class archive_file {
 public:
  // False, with the reason in problem(), when the file cannot be read or holds neither
  // raw archive bytes nor a generated source. The file is read, not mapped: one that
  // shrinks while it is inspected must not kill the process. Throws std::bad_alloc when
  // there is no memory to hold it.
  bool open(const char* path);

  // The archive's bytes; they live as long as this object.
  tool::slice<unsigned char> bytes() const { return bytes_; }
  // "raw", "C++", "C#", "D" or "Go".
  const char* form() const { return form_; }
  const tool::string& problem() const { return problem_; }

 private:
  std::vector<unsigned char> text_;
  std::vector<unsigned char> parsed_;
  tool::slice<unsigned char> bytes_;
  const char* form_ = "";
  tool::string problem_;
};

// The bytes of a generated source's literal: the opening text of one of the four source
// forms (with any variable name), values "0x..," separated by white space, and its
// closing text. False when text is no such source. Linear in the text's length. Lines
// must end in a line feed alone: open() turns CR LF into LF first.
bool parse_source(tool::slice<unsigned char> text, std::vector<unsigned char>& bytes, const char*& form);

}  // namespace inspect
