// Per-entry facts for serving an archive over HTTP, kept with the snapshot they
// describe.
#include "tool/vrx/served.h"

#include <openssl/evp.h>

#include <cstring>

#include "tool/media_type.h"
#include "tool/ustring.h"
#include "tool/web_coding.h"

namespace tool {

// Mutable facts of one entry, changed even through const methods because info_ points to them. The
// tag and the form are each settled once, by tag_once and by offered.
struct served_archive::entry_info {
  std::once_flag tag_once;
  char tag[34];  // the quoted tag; tag_length 0 until made, and for a damaged entry
  unsigned char tag_length = 0;
  std::string_view media_type;
  variants stored;
  bool compressible = false, gets_form = false;
  // The made form: offered once (offered), published through form once form_kept holds it.
  std::atomic<bool> offered{false};
  // Owns the form for the life of this object. Readers go only through the raw pointer in form, so
  // they never touch the shared_ptr while it is being written.
  std::shared_ptr<const made_form> form_kept;
  std::atomic<const made_form*> form{nullptr};
};

namespace {

// The strict comparison refuses a name that is nothing but the suffix, so cutting the suffix off
// always leaves a base name.
bool ends_with(slice<char16_t> name, const char16_t* suffix) {
  const slice<char16_t> s(suffix);
  return name.length > s.length && name.sub(name.length - s.length) == s;
}

}  // namespace

served_archive::served_archive(std::shared_ptr<const vrx> archive, bool forms) : archive_(std::move(archive)) {
  // With no archive count_ stays 0, and every lookup by number gives its empty answer.
  if (!archive_) return;
  count_ = unsigned(archive_->entries.length());
  info_.reset(new entry_info[count_]);
  archive_->each([&](const vrx::listing& item) {
    if (item.number == 0 || item.number > count_) return;
    entry_info& info = info_[item.number - 1];
    const string name(item.name);  // the folded name: case does not matter to either use
    info.media_type = media_type_of(std::string_view(name.c_str(), size_t(name.length())));
    info.compressible = compressible_name(std::string_view(name.c_str(), size_t(name.length())));
    const bool brotli = ends_with(item.name, u".br");
    if (!brotli && !ends_with(item.name, u".gz")) return;
    // Both suffixes are three units long: "app.js.br" looks up "app.js", and 0 means no such
    // entry.
    const unsigned base = archive_->find(item.name.sub(0, item.name.length - 3));
    if (base == 0 || base > count_ || base == item.number) return;
    (brotli ? info_[base - 1].stored.brotli : info_[base - 1].stored.gzip) = item.number;
  });
  if (!forms) return;
  // Hand-made variants win: an entry that has one gets no made form.
  for (unsigned i = 0; i < count_; ++i) {
    // This needs a pass of its own, since a variant may be listed after its base entry.
    entry_info& info = info_[i];
    info.gets_form = info.compressible && !info.stored.brotli && !info.stored.gzip;
  }
}

// Defined here, where entry_info is complete, as unique_ptr needs to delete the array.
served_archive::~served_archive() = default;

std::string_view served_archive::etag(unsigned number) const {
  if (number == 0 || number > count_) return {};
  entry_info& info = info_[number - 1];
  // Concurrent first callers wait for the one hashing. An early return also counts as done, so an
  // empty tag is not tried again.
  std::call_once(info.tag_once, [&] {
    const slice<unsigned char> bytes = archive_->get(number - 1);
    if (bytes.empty()) return;
    const std::string tag = strong_etag(bytes);
    if (tag.size() != sizeof info.tag) return;
    memcpy(info.tag, tag.data(), tag.size());
    info.tag_length = sizeof info.tag;
  });
  return std::string_view(info.tag, info.tag_length);
}

std::string_view served_archive::media_type(unsigned number) const {
  return number && number <= count_ ? info_[number - 1].media_type : std::string_view();
}

served_archive::variants served_archive::variants_of(unsigned number) const {
  return number && number <= count_ ? info_[number - 1].stored : variants();
}

bool served_archive::gets_form(unsigned number) const { return number && number <= count_ && info_[number - 1].gets_form; }

const served_archive::made_form* served_archive::form(unsigned number) const {
  return gets_form(number) ? info_[number - 1].form.load(std::memory_order_acquire) : nullptr;
}

void served_archive::offer_form(unsigned number, std::shared_ptr<const made_form> form) const {
  if (!gets_form(number)) return;
  entry_info& info = info_[number - 1];
  // The first offer wins, even a null one: form then stays null and form_pending turns false.
  if (info.offered.exchange(true)) return;
  info.form_kept = std::move(form);
  // Release pairs with the acquire in form(): a reader that sees the pointer also sees the
  // finished bytes and tag.
  info.form.store(info.form_kept.get(), std::memory_order_release);
}

bool served_archive::form_pending(unsigned number) const {
  return gets_form(number) && !info_[number - 1].offered.load(std::memory_order_relaxed);
}

std::string strong_etag(slice<unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!EVP_Digest(bytes.start, size_t(bytes.length), digest, &length, EVP_sha256(), nullptr) || length < 16) return {};
  static const char hex[] = "0123456789abcdef";
  std::string tag(34, '"');
  for (int i = 0; i < 16; ++i) {
    // High nibble first: a first byte of 0xa7 puts 'a' at 1 and '7' at 2. The last byte fills 31
    // and 32, leaving the quotes at 0 and 33.
    tag[1 + 2 * i] = hex[digest[i] >> 4];
    tag[2 + 2 * i] = hex[digest[i] & 15];
  }
  return tag;
}

}  // namespace tool
