#include "inspect/archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What the values of a literal are made of.
bool is_value_unit(unsigned char c) { return is_space(c) || c == ',' || c == 'x' || c == 'X' || hex_digit(c) >= 0; }

// "0x12," values with any white space between them; the last comma may be left out.
bool parse_values(bytes_view s, std::vector<unsigned char>& out) {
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
    out.push_back((unsigned char)value);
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

bool parse_source(bytes_view text, std::vector<unsigned char>& bytes, const char*& form) {
  const bytes_view whole = trim_end(text);
  for (const source_form& f : source_forms) {
    const treebake::form_texts& texts = treebake::texts_of(f.form);
    const char* name_at = strstr(texts.opening, "%s");
    const bytes_view before_name(reinterpret_cast<const unsigned char*>(texts.opening),
                                 uint64_t(name_at - texts.opening));
    const bytes_view after_name = view(name_at + 2);
    const bytes_view closing = trim_end(view(texts.closing));
    if (!starts_with(whole, before_name) || whole.length < before_name.length + closing.length ||
        whole.sub(whole.length - closing.length) != closing)
      continue;
    // The variable name is copied as given and may hold anything, the opening's own last
    // text included. But the opening ends in "{" or "[" and a few value units, and the
    // values run to the closing text: so the values can only start where the run of value
    // units before the closing text starts, plus those few units. One place, one parse.
    uint64_t tail = 0;
    while (tail < after_name.length && is_value_unit(after_name[after_name.length - 1 - tail])) ++tail;
    if (tail == after_name.length) continue;  // no form's opening ends so
    const uint64_t body_end = whole.length - closing.length;
    uint64_t values_from = body_end;  // where the run of value units before the closing starts
    while (values_from > before_name.length && is_value_unit(whole[values_from - 1])) --values_from;
    const uint64_t values_at = values_from + tail;
    if (values_at > body_end || values_at < before_name.length + after_name.length) continue;
    if (whole.sub(values_at - after_name.length, after_name.length) != after_name) continue;
    if (parse_values(whole.sub(values_at, body_end - values_at), bytes)) {
      form = f.name;
      return true;
    }
  }
  return false;
}

namespace {

// The whole file; false with errno set when it cannot be read. Reads to the end,
// whatever the size was when it was opened.
bool read_file(const char* path, std::vector<unsigned char>& out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  const bool listed = fstat(fd, &info) == 0;
  if (!listed || !S_ISREG(info.st_mode)) {
    // A directory says so; a device or pipe is "not a file".
    const int saved = !listed ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    close(fd);
    errno = saved;
    return false;
  }
  out.resize(size_t(info.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  out.resize(got);
  return true;
}

// Compilers take sources saved with CR LF line ends or with a UTF-8 byte-order mark.
void to_plain_lines(std::vector<unsigned char>& text) {
  size_t from = 0;
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) from = 3;
  size_t to = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[to++] = text[i];
  }
  text.resize(to);
}

}  // namespace

bool archive_file::open(const char* path) {
  errno = 0;
  if (!read_file(path, text_) || text_.empty()) {
    problem_ = errno ? tool::string::format("cannot read %s: %s", path, strerror(errno))
                     : tool::string::format("cannot read %s: empty or not a file", path);
    return false;
  }
  const bytes_view text(text_.data(), text_.size());
  if (starts_with(text, bytes_view(reinterpret_cast<const unsigned char*>("VRx"), 4)) ||
      starts_with(text, bytes_view(reinterpret_cast<const unsigned char*>("VRw"), 4))) {
    bytes_ = text;
    form_ = "raw";
    return true;
  }
  to_plain_lines(text_);
  if (parse_source(bytes_view(text_.data(), text_.size()), parsed_, form_)) {
    bytes_ = bytes_view(parsed_.data(), parsed_.size());
    std::vector<unsigned char>().swap(text_);
    return true;
  }
  problem_ = tool::string::format(
      "%s holds no archive: neither raw archive bytes (\"VRx\\0\" or \"VRw\\0\" first) nor a generated "
      "C++, C#, D or Go source",
      path);
  return false;
}

}  // namespace inspect
