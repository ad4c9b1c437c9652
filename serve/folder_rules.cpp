/*
 * Decides which files of a live folder may be published, and words the reason when a request fails
 * because of such a rule. live_options hands follow_link and keep to the live folder as callbacks;
 * for a path that found nothing, say_why_missing calls explain, whose rule_for walks that path on
 * disk and applies the same tests again, so both sides must change together. The choice and its
 * split lists stay constant after construction, while the sets of names already warned about are
 * shared between threads and guarded by the mutex in warn_once.
 */
#include "serve/folder_rules.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tool/media_type.h"
#include "tool/printable.h"
#include "tool/wildcard.h"

namespace serve {

namespace {

// Names that hold keys and certificates, matched against a file's own name in any
// letter case.
const char16_t* const secret_names[] = {u"*.pem", u"*.key", u"*.crt", u"*.p12", u"id_rsa*", u"id_ed25519*"};

const char secret_rule[] =
    "key and certificate names (*.pem, *.key, *.crt, *.p12, id_rsa*, id_ed25519*) are not served unless -i names "
    "them";
const char link_rule[] = "it leads out of the served folder through a symbolic link (--follow-links serves it)";

// A ';' at the end adds no pattern: "*.css;*.js;" gives two, while "a;;b" gives three, the middle
// one empty. An empty list gives none, which rule_for reads as no restriction.
tool::array<tool::ustring> split_list(const tool::ustring& list) {
  tool::array<tool::ustring> patterns;
  tool::slice<char16_t> rest = list.chars();
  while (!rest.empty()) {
    uint64_t cut = 0;
    while (cut < rest.length && rest[cut] != u';') ++cut;
    patterns.push(tool::ustring(rest.sub(0, cut)));
    rest = rest.sub(cut < rest.length ? cut + 1 : cut);
  }
  return patterns;
}

bool matches_any(tool::slice<char16_t> name, const tool::array<tool::ustring>& patterns) {
  for (const tool::ustring& p : patterns)
    if (tool::wmatch(name, p.c_str()) >= 0) return true;
  return false;
}

// Empty when realpath fails; inside takes that as harmless for the target but as a refusal for the
// folder itself.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The entry of folder whose name is name in another ASCII letter case, as a page may
// ask for it (lookups ignore case); empty when there is none.
std::string name_in_any_case(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  std::string found;
  while (dirent* entry = readdir(dir))
    if (!strcasecmp(entry->d_name, name.c_str())) {
      found = entry->d_name;
      break;
    }
  closedir(dir);
  return found;
}

}  // namespace

// choice_ must stay declared before the two lists, since their initializers read it.
folder_rules::folder_rules(folder_choice choice)
    : choice_(std::move(choice)), include_(split_list(choice_.include)), exclude_(split_list(choice_.exclude)) {}

// The callbacks capture this, so the object must outlive whatever holds the options.
tool::live_options folder_rules::live_options() {
  tool::live_options options;
  options.include = choice_.include;
  options.exclude = choice_.exclude;
  if (!choice_.follow_links) options.follow_link = [this](tool::slice<char> link) { return follow_link(link); };
  options.keep = [this](tool::slice<char16_t> name) { return keep(name); };
  return options;
}

bool folder_rules::inside(const std::string& path) const {
  const std::string target = real_path(path);
  if (target.empty()) return true;  // leads nowhere: the walk passes over it
  const std::string top = real_path(choice_.folder);
  // The character after the prefix must be a '/': with top "/srv/site", the target "/srv/site2/a"
  // shares all 9 characters but has '2' next, so it is outside. A top of "/" already ends in the
  // separator and needs no such test.
  return !top.empty() && (target == top || (target.compare(0, top.size(), top) == 0 &&
                                            (top == "/" || target[top.size()] == '/')));
}

bool folder_rules::follow_link(tool::slice<char> link) {
  const std::string path(link.start, size_t(link.length));
  if (choice_.follow_links || inside(path)) return true;
  warn_once(warned_links_, path,
            "warning: " + std::string(tool::printable(link).c_str()) + " is left out: " + link_rule + "\n");
  return false;
}

// Secret patterns see only the lowercased last part, the include list the whole name as written:
// "certs/Server.KEY" is tested as "server.key", matches "*.key", and is kept only if an -i pattern
// matches "certs/Server.KEY".
bool folder_rules::keep(tool::slice<char16_t> name) const {
  uint64_t start = name.length;
  while (start > 0 && name[start - 1] != u'/') --start;
  std::u16string own(name.start + start, size_t(name.length - start));
  for (char16_t& c : own)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  bool secret = false;
  for (const char16_t* pattern : secret_names)
    secret = secret || tool::wmatch(tool::slice<char16_t>(own.data(), own.size()), pattern) >= 0;
  return !secret || (!include_.empty() && matches_any(name, include_));
}

// Dot parts are resolved on the text first, and ".." at the root stays there, so "/../css/./a.css"
// walks css, then a.css, and cannot climb above the folder.
std::string folder_rules::rule_for(std::string_view path, std::string& name) const {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t cut = std::min(path.find('/'), path.size());
    const std::string part(path.substr(0, cut));
    path.remove_prefix(cut < path.size() ? cut + 1 : cut);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string at = choice_.folder;
  name.clear();
  bool hidden = false;
  struct stat info;
  // Runs one step past the last part: if the walk ended at a folder, index.html is appended and
  // the loop goes on to look it up; otherwise it breaks.
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i == parts.size()) {
      // A folder is answered with its index page.
      if (stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) break;
      parts.push_back("index.html");
    }
    std::string part = parts[i];
    if (lstat((at + "/" + part).c_str(), &info) != 0) {
      // The exact spelling is tried first; the name found on disk then replaces the requested one,
      // so the lists below match against the real name.
      part = name_in_any_case(at, part);
      if (part.empty() || lstat((at + "/" + part).c_str(), &info) != 0) return {};
    }
    at += "/" + part;
    name += (name.empty() ? "" : "/") + part;
    hidden = hidden || part[0] == '.';
    // Nothing past a link that leads out is looked at.
    if (S_ISLNK(info.st_mode) && !choice_.follow_links && !inside(at)) return link_rule;
  }
  // stat follows a final link where lstat above did not, so type and size are those of the target.
  // The first rule that applies is the one reported.
  if (stat(at.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (hidden) return "names beginning with \".\" are left out, as treebake leaves them out";
  if (info.st_size == 0) return "empty files are left out, as treebake leaves them out";
  const tool::ustring wide{tool::slice<char>(name.data(), name.size())};
  if (!include_.empty() && !matches_any(wide.chars(), include_)) return "the -i list does not name it";
  if (matches_any(wide.chars(), exclude_)) return "the -x list leaves it out";
  if (!keep(wide.chars())) return secret_rule;
  return {};
}

std::string folder_rules::explain(std::string_view path, std::string& name) {
  const std::string rule = rule_for(path, name);
  if (rule.empty()) return rule;
  warn_once(warned_files_, name,
            "warning: " + std::string(tool::printable(tool::slice<char>(name.data(), name.size())).c_str()) +
                " was asked for but is not served: " + rule + "\n");
  return rule;
}

void folder_rules::warn_once(std::set<std::string>& warned, const std::string& key, const std::string& line) {
  // Held through the write too, so a key is claimed and its line printed by one thread at a time.
  std::lock_guard<std::mutex> hold(lock_);
  if (!warned.insert(key).second) return;
  fputs(line.c_str(), stderr);
}

void say_why_missing(folder_rules& rules, std::string_view path, tool::http::response& refused) {
  std::string name;
  const std::string rule = rules.explain(path, name);
  if (rule.empty()) return;
  std::string why = name;
  why.append(" is not served: ").append(rule);
  const std::string_view type = tool::media_type_of(path);
  refused = tool::http::status_response(404, why);
  if (type != "text/css" && type != "text/javascript") return;
  // Drops the body's last byte; the length test keeps the subtraction from wrapping on an empty
  // body.
  const std::string body = refused.bytes().length ? std::string(reinterpret_cast<const char*>(refused.bytes().start),
                                                                 size_t(refused.bytes().length) - 1)
                                                  : std::string();
  std::string comment;  // the body, with no "*/" to end the comment early
  for (char c : body) {
    if (c == '/' && !comment.empty() && comment.back() == '*') comment += ' ';
    comment += c;
  }
  refused.headers.clear();
  refused.set_header("Content-Type", std::string(type) + "; charset=utf-8");
  refused.set_body("/* " + comment + " */\n");
}

}  // namespace serve
