// Builder stages for the twins: which files get them (select, once the walk is
// complete, since a hand-made twin may be found after its file) and making them
// (compress, from the contents read for the file itself).
#include <unordered_set>

#include "tool/uctype.h"
#include "tool/vrx/stages.h"
#include "tool/web_coding.h"

namespace tool::vrx_stages {

namespace {

// Names as the index compares them.
std::u16string folded(slice<char16_t> name, const char16_t* suffix = u"") {
  std::u16string f;
  for (char16_t u : name) f.push_back(uctolower_unit(u));
  for (; *suffix; ++suffix) f.push_back(uctolower_unit(*suffix));
  return f;
}

handle<item_def> twin_of(const candidate& file, const char16_t* suffix, array<unsigned char>&& form,
                         uint64_t original) {
  if (form.empty() || !coding_pays(form.length(), original)) return handle<item_def>();
  handle<item_def> twin = new item_def;
  twin->name = file.name;
  twin->name.append(slice<char16_t>(suffix));
  twin->data = std::move(form);  // stored as it is: a coded form does not shrink again
  return twin;
}

}  // namespace

void choose_twins(std::vector<candidate>& files) {
  std::unordered_set<std::u16string> names;
  for (const candidate& c : files) names.insert(folded(c.name.chars()));
  for (candidate& c : files) {
    if (!compressible_name(std::string_view(string(c.name.chars()).c_str()))) continue;
    c.brotli_twin = !names.count(folded(c.name.chars(), u".br"));
    c.gzip_twin = !names.count(folded(c.name.chars(), u".gz"));
  }
}

twin_items make_twins(const candidate& file, slice<unsigned char> contents) {
  twin_items twins;
  array<unsigned char> form;
  if (file.brotli_twin && brotli_encode(contents, brotli_best, form))
    twins.brotli = twin_of(file, u".br", std::move(form), contents.length);
  if (file.gzip_twin && gzip_encode(contents, form))
    twins.gzip = twin_of(file, u".gz", std::move(form), contents.length);
  return twins;
}

}  // namespace tool::vrx_stages
