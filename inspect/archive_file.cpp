#include "inspect/archive_file.h"

#include <cerrno>
#include <cstring>

#include "treebake/sinks.h"

namespace inspect {

namespace {

using bytes_view = tool::slice<unsigned char>;

bytes_view view(const char* text) { return bytes_view(reinterpret_cast<const unsigned char*>(text), strlen(text)); }

bool starts_with(bytes_view s, bytes_view prefix) {
  return s.length >= prefix.length && s.sub(0, prefix.length) == prefix;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bytes_view trim_end(bytes_view s) {
  while (s.length && is_space(s[s.length - 1])) --s.length;
  return s;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x12," values with any white space between them; the last comma may be left out.
bool parse_values(bytes_view s, tool::array<unsigned char>& out) {
  out.clear();
  out.reserve(size_t(s.length / 5 + 1));
  uint64_t i = 0;
  auto skip_space = [&] {
    while (i < s.length && is_space(s[i])) ++i;
  };
  skip_space();
  while (i < s.length) {
    if (i + 2 >= s.length || s[i] != '0' || (s[i + 1] != 'x' && s[i + 1] != 'X')) return false;
    i += 2;
    int value = hex_digit(s[i]);
    if (value < 0) return false;
    ++i;
    if (i < s.length && hex_digit(s[i]) >= 0) value = value * 16 + hex_digit(s[i++]);
    out.push((unsigned char)value);
    skip_space();
    if (i < s.length && s[i] == ',') ++i;
    else if (i < s.length) return false;
    skip_space();
  }
  return true;
}

struct source_form {
  treebake::output_form form;
  const char* name;
};
constexpr source_form source_forms[] = {
    {treebake::output_form::cpp, "C++"},
    {treebake::output_form::csharp, "C#"},
    {treebake::output_form::dlang, "D"},
    {treebake::output_form::go, "Go"},
};

}  // namespace

bool parse_source(bytes_view text, tool::array<unsigned char>& bytes, const char*& form) {
  for (const source_form& f : source_forms) {
    const treebake::form_texts& texts = treebake::texts_of(f.form);
    const char* name_at = strstr(texts.opening, "%s");
    const bytes_view before_name(reinterpret_cast<const unsigned char*>(texts.opening),
                                 uint64_t(name_at - texts.opening));
    const bytes_view after_name = view(name_at + 2);
    const bytes_view closing = trim_end(view(texts.closing));
    const bytes_view whole = trim_end(text);
    if (!starts_with(whole, before_name) || whole.length < before_name.length + closing.length ||
        whole.sub(whole.length - closing.length) != closing)
      continue;
    const bytes_view body = whole.sub(before_name.length, whole.length - before_name.length - closing.length);
    // The variable name is copied as given and may hold anything, the opening's own
    // last text included: take the first place after which the values parse.
    for (uint64_t at = 0; at + after_name.length <= body.length; ++at) {
      if (body.sub(at, after_name.length) != after_name) continue;
      if (parse_values(body.sub(at + after_name.length), bytes)) {
        form = f.name;
        return true;
      }
    }
  }
  return false;
}

bool archive_file::open(const char* path) {
  errno = 0;
  const unsigned char* data = file_.open(tool::ustring(path).c_str());
  if (!data) {
    problem_ = errno ? tool::string::format("cannot read %s: %s", path, strerror(errno))
                     : tool::string::format("cannot read %s: empty or not a file", path);
    return false;
  }
  const bytes_view text(data, file_.length);
  if (starts_with(text, bytes_view(reinterpret_cast<const unsigned char*>("VRx"), 4)) ||
      starts_with(text, bytes_view(reinterpret_cast<const unsigned char*>("VRw"), 4))) {
    bytes_ = text;
    form_ = "raw";
    return true;
  }
  if (parse_source(text, parsed_, form_)) {
    bytes_ = parsed_.view();
    return true;
  }
  problem_ = tool::string::format(
      "%s holds no archive: neither raw archive bytes (\"VRx\\0\" or \"VRw\\0\" first) nor a generated "
      "C++, C#, D or Go source",
      path);
  return false;
}

}  // namespace inspect
