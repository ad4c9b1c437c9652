// lists: prints, for each archive of a list form, "form: name|name|..." in index order.
#include <cstdio>

#include "arguments.h"
#include "compressed.h"
#include "included.h"
#include "included_arguments.h"
#include "mixed.h"
#include "quoted.h"
#include "tool/vrx.h"
#include "unquoted.h"
#include "variable.h"
#include "variable_unquoted.h"

int main() {
  const struct {
    const char* form;
    tool::slice<unsigned char> bytes;
  } archives[] = {{"quoted", quoted()},       {"unquoted", unquoted()}, {"arguments", arguments()},
                  {"variable", variable()},   {"variable_unquoted", variable_unquoted()},
                  {"mixed", mixed()},         {"included", included()}, {"included_arguments", included_arguments()},
                  {"compressed", compressed()}};
  for (const auto& a : archives) {
    tool::vrx archive(a.bytes);
    std::printf("%s:", a.form);
    const char* separator = " ";
    // The separator is a space until the first name has been printed and a bar from then on, so
    // entries a and b give "form: a|b". An archive without entries leaves just "form:" on its
    // line.
    archive.each([&](const tool::vrx::listing& l) {
      // The name goes through tool::string because %s needs a plain char pointer.
      std::printf("%s%s", separator, tool::string(l.name).c_str());
      separator = "|";
    });
    std::printf("\n");
  }
  return 0;
}
