/*
 * Percent-escapes text for URLs and turns it back. The work is done on bytes: UTF-16 input is
 * converted to UTF-8 first, so one character can give several escapes. Three character classes
 * decide which bytes stay as they are, and the escaping functions loop over the text with one of
 * them. Unescaping rebuilds the bytes before it decodes to UTF-16, because one character's bytes
 * may be spread over several escapes.
 */
#include <cstring>

#include "tool/url.h"

namespace tool {

namespace {

bool is_alnum(unsigned ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// NUL is never listed: strchr would find the terminator.
bool in_class(unsigned ch, const char* listed) {
  // strchr narrows its argument to char, so without the bound of 128 a unit such as U+012F would
  // pass for '/' (0x2F).
  return ch != 0 && ch < 128 && (is_alnum(ch) || strchr(listed, int(ch)) != nullptr);
}

const char hex_digits[] = "0123456789ABCDEF";

void append_escape(string& out, unsigned char byte) {
  // The high nibble comes first: byte 0xE9 becomes %E9.
  char e[3] = {'%', hex_digits[byte >> 4], hex_digits[byte & 15]};
  out.append(slice<char>(e, 3));
}

template <typename Keep>
string escape_bytes(slice<char> text, Keep keep) {
  string out;
  for (char c : text) {
    unsigned char b = (unsigned char)c;
    if (keep(b)) out += c;
    else append_escape(out, b);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// '%' belongs to this class, so escape leaves "a%20b" as it is. The two classes below lack it, so
// escape_param and escape_file_path turn '%' into %25.
bool is_url_char(unsigned ch) { return in_class(ch, "/:$-_.!*';,?&=@#%[]"); }
bool is_safe_url_char(unsigned ch) { return in_class(ch, "-._~"); }
bool is_safe_file_url_char(unsigned ch) { return in_class(ch, "/:-._~()[]!,"); }

string url::escape(slice<char> text, bool, bool backslash_to_slash) {
  string out;
  for (char c : text) {
    unsigned char b = (unsigned char)c;
    if (backslash_to_slash && c == '\\') out += '/';
    else if (is_url_char(b) || c == '+') out += c;
    else append_escape(out, b);
  }
  return out;
}

string url::escape(slice<char16_t> text, bool unused, bool backslash_to_slash) {
  return escape(string(text).chars(), unused, backslash_to_slash);
}

string url::escape_param(slice<char> text) { return escape_bytes(text, is_safe_url_char); }
string url::escape_param(slice<char16_t> text) { return escape_param(string(text).chars()); }

string url::escape_file_path(slice<char> text) { return escape_bytes(text, is_safe_file_url_char); }
string url::escape_file_path(slice<char16_t> text) { return escape_file_path(string(text).chars()); }

ustring url::unescape(slice<char> text) { return ustring(unescape_bytes(text).chars()); }

// Malformed escapes are copied through, not dropped: "%41%%%zz" gives 'A', then '%' for the
// doubled sign, then "%zz" unchanged.
string url::unescape_bytes(slice<char> text) {
  string bytes;
  uint64_t n = text.length;
  for (uint64_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c != '%') {
      bytes += c;
    } else if (i + 1 < n && text[i + 1] == '%') {
      bytes += '%';
      ++i;
    } else if (i + 2 < n) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) bytes += char(hi * 16 + lo);
      else bytes.append(text.sub(i, 3));  // the second of them never starts an escape
      i += 2;
    } else {
      bytes.append(text.sub(i));  // a cut-short escape at the end stays as it is
      break;
    }
  }
  return bytes;
}

bool url::need_escapement(const ustring& text) {
  // The length test guarantees the five units that memcmp reads.
  if (text.length() > 4 && memcmp(text.c_str(), u"data:", 5 * sizeof(char16_t)) == 0) return false;
  // "+" is left alone by escape, so it needs nothing either.
  for (char16_t u : text.chars())
    if (!is_url_char(u) && u != u'+') return true;
  return false;
}

// Needs at least one '%' and no byte outside the URL class: "a%20b" passes, "ab" and "a b%20" do
// not.
bool url::looks_like_encoded(const string& text) {
  bool has_escape = false;
  for (char c : text.chars()) {
    if (c == '%') has_escape = true;
    else if (!is_url_char((unsigned char)c)) return false;
  }
  return has_escape;
}

}  // namespace tool
