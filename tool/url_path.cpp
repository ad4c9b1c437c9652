#include <cstdlib>

#include "tool/array.h"
#include "tool/exe_path.h"
#include "tool/url.h"
#include "tool/utf.h"
#include "tool/wildcard.h"

namespace tool {

void url::normalize_path() {
  if (filename.empty()) return;
  slice<char> path = filename.chars();
  bool rooted = path[0] == '/';
  bool trailing = path.length >= 2 && path[path.length - 1] == '/';

  array<slice<char>> kept;
  uint64_t from = 0;
  while (from <= path.length) {
    uint64_t to = from;
    while (to < path.length && path[to] != '/') ++to;
    slice<char> segment = path.sub(from, to - from);
    from = to + 1;
    if (segment.empty() || segment == slice<char>(".")) continue;
    if (segment == slice<char>("..")) {
      if (!kept.empty()) kept.resize(size_t(kept.length() - 1));
      continue;
    }
    kept.push(segment);
  }

  // The segments view filename, which stays as it is until the new text replaces it.
  string out;
  if (rooted) out += '/';
  for (uint64_t i = 0; i < kept.length(); ++i) {
    if (i) out += '/';
    out += kept.elements()[i];
  }
  if (!out.empty() && trailing && out[out.length() - 1] != '/') out += '/';
  filename = out;
}

void url::absolute(const url& base) {
  if (has_authority()) return;
  if (!protocol.empty() && protocol != base.protocol) return;
  protocol = base.protocol;
  has_slashes = base.has_slashes;
  if (!base.has_slashes || !base.has_authority()) return;

  // //host/path names its own host: only the scheme comes from the base.
  if (!hostname.empty()) {
    dport = default_port(protocol);
    if (port == 0) port = dport;
    normalize_path();
    return;
  }
  dport = base.dport;
  port = base.port;
  hostname = base.hostname;
  if (filename.empty()) filename = base.dir();
  else if (filename[0] != '/') filename = base.dir() + filename;
  normalize_path();
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The relative form once the common folder length c is known: one "../" per folder of
// base below c, then the rest of path. The last segment of base is a file name, but a
// base ending in "/" is a folder: /x/y/f.txt from /x/z/ is ../y/f.txt.
string relative_from(const string& path, const string& base, uint64_t c) {
  string out;
  for (uint64_t i = c + 1; i < base.length(); ++i)
    if (base[i] == '/') out += "../";
  uint64_t from = path[c] == '/' ? c + 1 : c;
  out += path.chars().sub(from);
  if (!out.empty() && out[out.length() - 1] == '/') out = out.substr(0, out.length() - 1);
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

int common_path(const string& a, const string& b) {
  if (a.empty() || b.empty()) return 0;
  uint64_t la = a.length(), lb = b.length();
  uint64_t n = la < lb ? la : lb;
  uint64_t i = 0;
  while (i < n && lower(a[i]) == lower(b[i])) ++i;
  if (i == n) {
    if (la == lb) return int(la);
    if ((la > lb && a[n] == '/') || (lb > la && b[n] == '/')) return int(n);
  }
  for (uint64_t p = i; p-- > 1;)
    if (a[p] == '/' || a[p] == '\\') return int(p);
  return 0;
}

string relpath(const string& path, const string& base) {
  int c = common_path(path, base);
  if (c == 0) return path;
  return relative_from(path, base, uint64_t(c));
}

string abspath(const string& base, const string& path) {
  url resolved(path.c_str());
  resolved.absolute(url(base.c_str()));
  return resolved.compose(false, false);
}

string url::relative(const url& target) const {
  if (protocol != target.protocol || hostname != target.hostname || port != target.port)
    return target.src;
  const string& t = target.filename;
  const string& b = filename;
  uint64_t c = uint64_t(common_path(t, b));
  string out;
  if (c == 0) {
    if (t[0] != '/') {
      if (!t.empty() && !target.hostname.empty()) out += '/';
      out += t;
    } else if (t != "/") {
      out = t;
    }
  } else if (!(t.length() == b.length() && c == t.length())) {
    out = relative_from(t, b, c);
  }
  if (!target.params.empty()) {
    out += '?';
    out += target.params;
  }
  if (!target.anchor.empty()) {
    out += '#';
    out += target.anchor;
  }
  return out;
}

string url::path_to_file_url(ustring path) {
  if (wmatch(path.chars(), u"file://*") >= 0) return to_narrow(path, false);
  if (path.empty() || path[0] != u'/') return escape_file_path(path.chars());
  return "file://" + escape_file_path(path.chars());
}

namespace {

bool holds_nul(const ustring& s) {
  for (char16_t u : s.chars())
    if (u == 0) return true;
  return false;
}

// What realpath makes of the path, or the path itself when it cannot be resolved.
// realpath allocates its result: PATH_MAX may exceed any buffer we would guess.
ustring canonical(const ustring& path) {
  // The system would see the text only up to a NUL and resolve some other file.
  if (path.empty() || holds_nul(path)) return path;
  string narrow = to_narrow(path, false);
  char* resolved = realpath(narrow.c_str(), nullptr);
  if (!resolved) return path;
  ustring r(resolved);
  free(resolved);
  return r;
}

// Whether the relative path, its "." and ".." segments taken out, stays below its start.
// Links are not followed: those inside the program's folder are its installer's business.
bool stays_inside(const ustring& path) {
  if (holds_nul(path)) return false;
  slice<char16_t> p = path.chars();
  int64_t depth = 0;
  uint64_t from = 0;
  while (from <= p.length) {
    uint64_t to = from;
    while (to < p.length && p[to] != u'/') ++to;
    slice<char16_t> segment = p.sub(from, to - from);
    from = to + 1;
    if (segment.empty() || segment == slice<char16_t>(u".")) continue;
    if (segment == slice<char16_t>(u"..")) {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

}  // namespace

ustring url::file_url_to_path(string text) {
  if (match(text.chars(), "file://*") >= 0) return canonical(unescape(text.chars().sub(7)));
  if (match(text.chars(), "home://*") >= 0) {
    ustring inside = unescape(text.chars().sub(7));
    string folder = executable_folder();
    // A home URL names a file of the program's own; anything else names no file.
    if (folder.empty() || !stays_inside(inside)) return ustring(text);
    return canonical(ustring(folder) + inside);
  }
  return ustring(text);
}

ustring url::file_url_to_path(ustring text) {
  if (wmatch(text.chars(), u"file://*") >= 0 || wmatch(text.chars(), u"home://*") >= 0)
    return file_url_to_path(to_narrow(text, false));
  return text;
}

}  // namespace tool
