// The find step: a decoded path to an entry of the archive, with folder indexes.
#include <string>

#include "tool/http/stages.h"

namespace tool::http::stages {

found find_entry(const vrx& archive, std::string_view path) {
  found f;
  if (path.empty() || path.back() == '/') {
    f.number = archive.number_of_name(std::string(path) + "index.html");
    f.index = f.number != 0;
    return f;
  }
  f.number = archive.number_of_name(path);
  if (f.number == 0 && archive.number_of_name(std::string(path) + "/index.html") != 0) f.redirect = true;
  return f;
}

}  // namespace tool::http::stages
