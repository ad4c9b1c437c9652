// What treebake-serve publishes of a live folder beyond what the packer packs, since a
// server shows the folder to every user of the machine: symbolic links that lead out of
// the folder are left out (unless follow_links), and so are names that hold keys and
// certificates (unless the include list names them). And, for a path a page asked for
// in vain, why: the rule that left out a file the folder does hold.
//
// Threads: follow_link and keep are called on the live folder's thread, explain on the
// server's; each may run while the others do.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tool/array.h"
#include "tool/http/response.h"
#include "tool/live_folder.h"
#include "tool/slice.h"
#include "tool/ustring.h"

namespace serve {

struct folder_choice {
  std::string folder;             // as given on the command line
  tool::ustring include, exclude; // the -i and -x lists
  bool follow_links = false;      // --follow-links: links are followed as the packer follows them
};

class folder_rules {
 public:
  explicit folder_rules(folder_choice choice);

  // The live folder's options: the lists, the link rule and the name rule.
  tool::live_options live_options();

  // False for a link whose target lies outside the folder; warns once per such link.
  bool follow_link(tool::slice<char> link);
  // False for a key or certificate name the include list does not name.
  bool keep(tool::slice<char16_t> name) const;

  // Why the file at path (a decoded URL path below the folder) is not served when the
  // folder holds one there: the rule, in words, and in name the file's name below the
  // folder as it is written there; empty when there is no such file or no rule left it
  // out. Warns once per file it explains.
  std::string explain(std::string_view path, std::string& name);

 private:
  bool inside(const std::string& path) const;
  // The rule, and the file's name below the folder as it is written there.
  std::string rule_for(std::string_view path, std::string& name) const;
  void warn_once(std::set<std::string>& warned, const std::string& key, const std::string& line);

  const folder_choice choice_;
  const tool::array<tool::ustring> include_, exclude_;
  std::mutex lock_;
  std::set<std::string> warned_links_, warned_files_;
};

// The 404 for a path explain() has words for: they go in its body, which for a style
// sheet or a script is a comment in its own media type, so that the browser reports
// the 404 and not a wrong type.
void say_why_missing(folder_rules& rules, std::string_view path, tool::http::response& refused);

}  // namespace serve
