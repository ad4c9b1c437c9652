/*
 * Splits a URL text into the fields of url and joins them back into text. parse() resets the
 * object, keeps its own copy of the text in src, then narrows a slice of that copy from left to
 * right: scheme, authority, and through split_path() the path, query and fragment. Opaque forms
 * return early; the others meet at finish, which settles host case and port. The compose functions
 * rebuild text from the fields, and dir(), name_ext(), name() and ext() cut pieces out of
 * filename.
 */
#include "tool/url.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

struct scheme_port {
  const char* scheme;
  int32_t port;
};
// "data" is marked by -1: its text after ":" is opaque.
const scheme_port known_schemes[] = {
    {"ftp", 21}, {"gopher", 70}, {"http", 80}, {"https", 443},
    {"socks", 1080}, {"svn", 3690}, {"data", -1},
};

// Touches A-Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

string lowered(slice<char> s) {
  string r(s);
  if (r.empty()) return r;
  char* p = r.writable_chars();
  for (uint64_t i = 0; i < r.length(); ++i) p[i] = lower(p[i]);
  return r;
}

// Digits and dots count from the first character on, so "localhost:8080" splits into scheme
// "localhost" and path "8080".
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '+';
}

// Case-sensitive. The length test comes first so that memcmp stays inside the slice, which need
// not be zero-terminated.
bool begins_with(slice<char> s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.length >= n && memcmp(s.start, prefix, n) == 0;
}

// First position of c in s, or s.length.
uint64_t find(slice<char> s, char c) {
  for (uint64_t i = 0; i < s.length; ++i)
    if (s[i] == c) return i;
  // Returning the length lets callers test "pos < length" and makes sub(0, pos) the whole slice
  // when c is absent.
  return s.length;
}

// Leading decimal digits; saturates instead of overflowing on absurd ports.
int32_t read_port(slice<char> s) {
  int64_t v = 0;
  for (uint64_t i = 0; i < s.length && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v is at most INT32_MAX before the next multiplication and the
    // 64-bit product can't overflow. "80x" gives 80, and no digits give 0.
    if (v > INT32_MAX) return INT32_MAX;
  }
  return int32_t(v);
}

void append_port(string& out, int32_t port) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, ":%d", port);
  out.append(slice<char>(digits, uint64_t(n)));
}

// An IPv6 literal goes back into brackets, or its colons would read as a port.
void append_host(string& out, const string& host) {
  // A hostname with a colon can only be written in brackets: "::1" with port 8080 becomes
  // "[::1]:8080".
  bool bracket = find(host.chars(), ':') < host.length();
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
}

}  // namespace

// The comparison is exact, so scheme must already be lower case, as parse() makes it.
int32_t url::default_port(const string& scheme) {
  for (const scheme_port& s : known_schemes)
    if (scheme == s.scheme) return s.port;
  return 0;
}

void url::clear() { *this = url(); }

// Cuts the path at the first "?" (query) and then at the first "#" (fragment). The "?" is
// looked for first, so in a#b?c the query is c and the fragment b; a "#" after the "?"
// still starts the fragment when the part before the "?" holds none (a?b#c).
static void split_path(url& u, slice<char> path, bool with_query) {
  slice<char> query;
  bool has_query = false;
  // Without with_query a "?" stays part of the path, as file names need; "#" is still cut off.
  if (with_query) {
    uint64_t q = find(path, '?');
    if (q < path.length) {
      has_query = true;
      query = path.sub(q + 1);
      path = path.sub(0, q);
    }
  }
  uint64_t h = find(path, '#');
  if (h < path.length) {
    u.anchor = string(path.sub(h + 1));
    // When the path part held the "#", the query is not searched: a#b?c#d gives fragment "b" and
    // query "c#d".
    path = path.sub(0, h);
  } else if (has_query) {
    h = find(query, '#');
    if (h < query.length) {
      u.anchor = string(query.sub(h + 1));
      query = query.sub(0, h);
    }
  }
  if (has_query) u.params = string(query);
  u.filename = string(path);
}

bool url::parse(const char* text) {
  clear();
  src = string(text ? text : "");
  if (!src.empty()) {
    char* p = src.writable_chars();
    for (uint64_t i = 0; i < src.length(); ++i)
      if (p[i] == '\\') p[i] = '/';
  }
  // src stays alive and unchanged below, so slices of it are safe.
  slice<char> rest = src.chars();

  // Returns before finish: what follows "urn:" is opaque, so "?" and "#" stay in filename and port
  // stays 0.
  if (begins_with(rest, "urn:")) {
    protocol = "urn";
    filename = string(rest.sub(4));
    return true;
  }
  if (begins_with(rest, "url:")) rest = rest.sub(4);

  uint64_t n = 0;
  while (n < rest.length && is_scheme_char(rest[n])) ++n;
  if (n < rest.length && rest[n] == ':') {
    // rest is passed on with its letter and colon, so "C:\a.txt" gives filename "C:/a.txt".
    if (n == 1) {  // a drive letter
      protocol = "file";
      split_path(*this, rest, false);
      goto finish;
    }
    protocol = lowered(rest.sub(0, n));
    // dport keeps the scheme's default while port may be overwritten below; the compose functions
    // compare the two to decide whether to write a port.
    port = dport = default_port(protocol);
    // port stays -1 here, which has_authority() also accepts as a sign of an opaque scheme.
    if (port == -1) {
      filename = string(rest.sub(n + 1));
      return true;
    }
    rest = rest.sub(n + 1);
  }

  // Covers relative references and forms such as mailto:a@b, where no host is read and "@" stays
  // in the path.
  if (!begins_with(rest, "//")) {
    split_path(*this, rest, true);
    goto finish;
  }
  has_slashes = true;
  rest = rest.sub(2);

  if (protocol == "file") {
    // file://///srv/x names the share //srv/x.
    if (rest.length >= 4 && begins_with(rest, "///") && rest[3] != '/') rest = rest.sub(1);
    split_path(*this, rest, false);
    goto finish;
  }

  {
    // The authority also ends where a query or fragment begins: http://host?q has host "host".
    uint64_t end = 0;
    while (end < rest.length && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
    slice<char> authority = rest.sub(0, end);
    slice<char> after = rest.sub(end);

    // The first "@" ends the user info and the first ":" in it ends the name, so a password may
    // hold ":" but needs "%40" for "@". Decoding comes after the cuts, so escaped separators don't
    // split.
    uint64_t at = find(authority, '@');
    if (at < authority.length) {
      slice<char> info = authority.sub(0, at);
      uint64_t colon = find(info, ':');
      if (colon < info.length) {
        password = string(unescape(info.sub(colon + 1)));
        username = string(unescape(info.sub(0, colon)));
      } else {
        username = string(unescape(info));
      }
      authority = authority.sub(at + 1);
    }

    // The bracketed host is taken out before the search for a port colon. For "[::1]:8080"
    // hostname becomes "::1" and ":8080" is left.
    if (!authority.empty() && authority[0] == '[') {
      authority = authority.sub(1);
      uint64_t close = find(authority, ']');
      if (close < authority.length) {
        hostname = string(authority.sub(0, close));
        authority = authority.sub(close + 1);
      }
    }
    uint64_t colon = find(authority, ':');
    if (colon < authority.length) {
      port = read_port(authority.sub(colon + 1));
      authority = authority.sub(0, colon);
    }
    // Empty after a bracketed host, whose hostname must not be overwritten.
    if (!authority.empty()) hostname = string(authority);

    if (!after.empty()) split_path(*this, after, true);
    if (filename.empty() && (protocol == "http" || protocol == "https" || protocol == "ftp"))
      filename = "/";
  }

finish:
  hostname = lowered(hostname.chars());
  if (port == 0) port = default_port(protocol);
  return true;
}

bool url::has_authority() const {
  return (protocol == "file" && !filename.empty()) || protocol == "data" || port < 0 ||
         (!protocol.empty() && !hostname.empty());
}

bool url::is_local_file() const {
  return !filename.empty() && (protocol.empty() || protocol == "file");
}

// With object_only the result starts at the path. username and password are not written, and the
// parts go out as stored, without escaping.
string url::compose(bool object_only, bool no_anchor) const {
  string out;
  if (!object_only) {
    if (has_authority()) {
      if (!protocol.empty()) {
        out += protocol;
        out += ':';
      }
      if ((!hostname.empty() && port != 0) || has_slashes) out += "//";
      append_host(out, hostname);
      // Written only when the scheme has a known default and port differs from it: http with 8080
      // gives ":8080", with 80 nothing.
      if (dport != 0 && dport != port) append_port(out, port);
      // Keeps a path without a leading "/" from running into the host name.
      if (filename[0] != '/' && !hostname.empty()) out += '/';
    } else if (is_local_file()) {
      // Reached only with an empty protocol, since a "file" URL with a path already passes
      // has_authority().
      out += "file://";
    } else if (!protocol.empty()) {
      out += protocol;
      out += ':';
    }
  }
  out += filename;
  if (!params.empty()) {
    out += '?';
    out += params;
  }
  if (!no_anchor && !anchor.empty()) {
    out += '#';
    out += anchor;
  }
  return out;
}

string url::compose_host() const {
  string out;
  if (!hostname.empty() && port != 0) {
    if (!protocol.empty()) {
      out += protocol;
      out += ':';
    }
    out += "//";
    append_host(out, hostname);
    if (dport != 0 && dport != port) append_port(out, port);
  } else if (is_local_file()) {
    out += "file://";
  } else if (!protocol.empty()) {
    out += protocol;
    out += ':';
  }
  return out;
}

string url::compose_object() const {
  string out = filename;
  if (!params.empty()) {
    out += '?';
    out += params;
  }
  return out;
}

namespace {
// Position of the last c in s, or -1.
int64_t find_last(slice<char> s, char c) {
  // Testing before decrementing lets the unsigned index reach 0 without wrapping, and an empty
  // slice skips the loop.
  for (uint64_t i = s.length; i-- > 0;)
    if (s[i] == c) return int64_t(i);
  return -1;
}
}  // namespace

string url::dir() const {
  int64_t slash = find_last(filename.chars(), '/');
  // A slash at position 0 counts as no folder: "/a" gives "", while "/a/b" gives "/a/" with its
  // closing slash.
  if (slash <= 0) return string();
  return filename.substr(0, uint64_t(slash) + 1);
}

string url::name_ext() const {
  int64_t slash = find_last(filename.chars(), '/');
  return slash < 0 ? filename : filename.substr(uint64_t(slash) + 1);
}

// Looks for the dot only after the last slash, so "a.b/c" gives "c". Only the last dot counts:
// "x.tar.gz" gives "x.tar" here and "gz" from ext(), and ".rc" gives an empty name.
string url::name() const {
  string whole = name_ext();
  int64_t dot = find_last(whole.chars(), '.');
  if (dot < 0) return whole;
  return whole.substr(0, uint64_t(dot));
}

string url::ext() const {
  string whole = name_ext();
  int64_t dot = find_last(whole.chars(), '.');
  return dot < 0 ? string() : whole.substr(uint64_t(dot) + 1);
}

}  // namespace tool
