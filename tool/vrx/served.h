// What a web server needs of an archive's entries beyond their bytes: a strong validator
// (a hash of the bytes), the media type of the stored name, the pre-compressed variants
// stored beside it ("name.br", "name.gz"), and the brotli forms a form_maker
// (tool/vrx/served_forms.h) makes of the others. Made for one archive snapshot and kept
// with it: a server that serves a changing archive makes one per snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tool/vrx.h"

namespace tool {

class served_archive {
 public:
  // Walks the names once for the media types and variants; tags are made on first use.
  // With forms, the entries that have_form may be given one (by a form_maker).
  explicit served_archive(std::shared_ptr<const vrx> archive, bool forms = false);
  ~served_archive();
  served_archive(const served_archive&) = delete;
  served_archive& operator=(const served_archive&) = delete;

  const vrx& archive() const { return *archive_; }
  const std::shared_ptr<const vrx>& snapshot() const { return archive_; }

  // By entry number (counted from 1, as vrx::number_of gives it); numbers outside the
  // table give the empty answer. Every view lives as long as this object.
  //
  // Threads: any number may call these at once; each tag is computed exactly once.
  //
  // The strong entity tag of the entry's bytes, quotes included: "\"<32 hex digits>\""
  // (the first 128 bits of their SHA-256). Empty for a damaged entry (no bytes).
  std::string_view etag(unsigned number) const;
  // The media type of the stored name's extension; empty when unknown (entries named
  // only by "#n" have none).
  std::string_view media_type(unsigned number) const;
  // Entry numbers of the entry's stored variants, 0 where there is none.
  struct variants {
    unsigned brotli = 0;
    unsigned gzip = 0;
  };
  variants variants_of(unsigned number) const;

  // A brotli form of an entry, made while serving: its bytes and their own strong tag.
  struct made_form {
    array<unsigned char> bytes;
    std::string etag;
  };
  // The entry is to get a made form: made with forms, a compressible type
  // (tool/web_coding.h) and no stored variant. Its answers vary with Accept-Encoding
  // even before the form is there.
  bool gets_form(unsigned number) const;
  // The entry's made form once it is there; null before, and for good when it did not
  // pay. It lives as long as this object.
  const made_form* form(unsigned number) const;
  // Hands the entry its form (null: none pays), once; any later offer is ignored.
  void offer_form(unsigned number, std::shared_ptr<const made_form> form) const;
  // Entries that gets_form and have not been offered one.
  bool form_pending(unsigned number) const;

 private:
  struct entry_info;
  std::shared_ptr<const vrx> archive_;
  std::unique_ptr<entry_info[]> info_;
  unsigned count_ = 0;
};

// The strong tag served_archive gives bytes: "\"<32 hex digits>\"", the first 128 bits of
// their SHA-256; empty when hashing fails.
std::string strong_etag(slice<unsigned char> bytes);

}  // namespace tool
