// URLs: splitting into parts and back, percent escapes, path arithmetic and file URLs.
// Texts are narrow (UTF-8) unless a wide (UTF-16) one is named; nothing here throws,
// and every input yields some result.
#pragma once

#include <cstdint>

#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool {

// Letters, digits and "/:$-_.!*';,?&=@#%[]"; nothing above 127.
bool is_url_char(unsigned ch);
// Letters, digits and "-._~": what a query value may hold unescaped.
bool is_safe_url_char(unsigned ch);
// Letters, digits and "/:-._~()[]!,": what a file-URL path may hold unescaped.
bool is_safe_file_url_char(unsigned ch);

class url {
 public:
  string src;        // the text given to parse, backslashes turned into "/"
  string protocol;   // lower case, without ":"; "file" for a drive-letter path
  bool has_slashes = false;
  string hostname;   // lower case; without brackets for an IPv6 literal
  int32_t port = 0;  // explicit, else the scheme's default, else 0
  int32_t dport = 0; // the scheme's default port, 0 for a scheme we do not know
  string filename;   // the path; for "urn:" and "data:" all that follows the scheme
  string anchor;     // without "#"
  string params;     // without "?"
  string spare1;     // free for callers: cleared with the rest, never read here
  string spare2;
  string username;   // escapes decoded
  string password;   // escapes decoded

  url() = default;
  explicit url(const char* text) { parse(text); }

  void clear();
  // Always true: every text splits somehow. A null text parses as "".
  bool parse(const char* text);

  string compose(bool object_only = false, bool no_anchor = false) const;
  string compose_host() const;
  string compose_object() const;

  // Parts of filename.
  string dir() const;
  string name_ext() const;
  string name() const;
  string ext() const;

  // The scheme table's default port: -1 for "data", 0 for a scheme not in it.
  static int32_t default_port(const string& scheme);

  bool has_authority() const;
  bool is_local_file() const;

  // Drops "." and ".." segments and doubled slashes from filename.
  void normalize_path();
  // Resolves this URL against base, in place.
  void absolute(const url& base);
  // target written relative to this URL.
  string relative(const url& target) const;

  // The second argument of escape is accepted and ignored.
  static string escape(slice<char> text, bool = false, bool backslash_to_slash = false);
  static string escape(slice<char16_t> text, bool = false, bool backslash_to_slash = false);
  static string escape_param(slice<char> text);
  static string escape_param(slice<char16_t> text);
  static string escape_file_path(slice<char> text);
  static string escape_file_path(slice<char16_t> text);
  static ustring unescape(slice<char> text);
  // unescape's bytes before they are read as UTF-8: what a server checks before use.
  static string unescape_bytes(slice<char> text);
  static bool need_escapement(const ustring& text);
  static bool looks_like_encoded(const string& text);

  static string path_to_file_url(ustring path);
  // "file://" and "home://" URLs become canonical paths; any other text comes back as it is.
  static ustring file_url_to_path(string text);
  static ustring file_url_to_path(ustring text);
  // A literal converts to either kind of string; these pick one.
  static ustring file_url_to_path(const char* text) { return file_url_to_path(string(text)); }
  static ustring file_url_to_path(const char16_t* text) { return file_url_to_path(ustring(text)); }
};

// Length of the common leading folder of a and b (ASCII letters compared without case).
int common_path(const string& a, const string& b);
// path written relative to base; the last segment of base is taken as a file name.
string relpath(const string& path, const string& base);
// path resolved against base, composed.
string abspath(const string& base, const string& path);

}  // namespace tool
