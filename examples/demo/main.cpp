// Serves lookups from the web front end that treebake packed into site_resources.h.
#include <cstdio>
#include <string>

#include "site_resources.h"
#include "tool/vrx.h"

namespace {

// The first line of a text file, or a note for binary contents.
std::string preview(tool::slice<unsigned char> bytes) {
  std::string line;
  for (unsigned char c : bytes) {
    if (c == '\n' || line.size() == 40) break;
    if (c < 0x20 && c != '\t') return "(binary)";
    line += char(c);
  }
  return "| " + line;
}

void look_up(tool::vrx& archive, const char* path) {
  tool::ustring wide(path);
  tool::slice<unsigned char> bytes = archive.get(wide.c_str());
  if (bytes.empty()) printf("%-26s not in the archive\n", path);
  else printf("%-26s %6llu bytes  %s\n", path, (unsigned long long)bytes.length, preview(bytes).c_str());
}

}  // namespace

int main() {
  tool::vrx archive(tool::slice<unsigned char>(site, sizeof site));
  printf("embedded archive: %zu bytes, %llu files\n\n", sizeof site, (unsigned long long)archive.entries.length());
  const char* paths[] = {
      "index.html",
      "CSS/STYLE.css",        // names are found whatever their letter case
      "./js/../img/Logo.SVG", // "." and ".." are resolved
      "img/icon.png",
      "#0",                   // entries by number, from 0
      "#2",
      "missing/page.html",
  };
  for (const char* path : paths) look_up(archive, path);
  return 0;
}
