// URL parsing, composing, path arithmetic and escaping on arbitrary texts. Input: two
// texts separated by a NUL, a URL and a base. Every call yields some result; escapes
// that cover "%" come back unchanged through unescape, and normalising twice changes
// nothing more than normalising once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/url.h"
#include "tool/utf.h"

using namespace tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(memchr(bytes, 0, size));
  const std::string text(bytes, nul ? size_t(nul - bytes) : size);
  const std::string base_text = nul ? std::string(nul + 1, size - text.size() - 1).c_str() : std::string();

  url u(text.c_str());
  url base(base_text.c_str());
  for (bool object_only : {false, true})
    for (bool no_anchor : {false, true}) (void)u.compose(object_only, no_anchor);
  (void)u.compose_host();
  (void)u.compose_object();
  (void)u.dir();
  (void)u.name_ext();
  (void)u.name();
  (void)u.ext();
  (void)u.has_authority();
  (void)u.is_local_file();
  (void)url::default_port(u.protocol);

  url normal = u;
  normal.normalize_path();
  const string once = normal.filename;
  normal.normalize_path();
  if (normal.filename != once) abort();

  url resolved = u;
  resolved.absolute(base);
  (void)resolved.compose();
  (void)base.relative(u);
  (void)common_path(string(text.c_str()), string(base_text.c_str()));
  (void)relpath(string(text.c_str()), string(base_text.c_str()));
  (void)abspath(string(base_text.c_str()), string(text.c_str()));

  // Escapes that cover "%" are undone exactly; the plain escape leaves "%" alone.
  const slice<char> raw(bytes, size);
  const ustring as_wide(raw);
  if (url::unescape(url::escape_param(raw).chars()) != as_wide) abort();
  if (url::unescape(url::escape_file_path(raw).chars()) != as_wide) abort();
  const string escaped = url::escape(raw, false, true);
  for (char c : escaped.chars())
    if (!is_url_char((unsigned char)c) && c != '+') abort();
  (void)url::escape(as_wide.chars());
  (void)url::escape_param(as_wide.chars());
  (void)url::escape_file_path(as_wide.chars());
  (void)url::need_escapement(as_wide);
  (void)url::looks_like_encoded(string(raw));
  (void)url::unescape(raw);

  // Texts that name no file URL come back as they are, without touching the system.
  if (text.rfind("file://", 0) != 0 && text.rfind("home://", 0) != 0) {
    if (url::file_url_to_path(string(text.c_str())) != ustring(text.c_str())) abort();
  }
  (void)url::path_to_file_url(ustring(text.c_str()));
  return 0;
}
