// What a web server needs of an archive's entries beyond their bytes: a strong validator
// (a hash of the bytes), the media type of the stored name, and the pre-compressed
// variants stored beside it ("name.br", "name.gz"). Made for one archive snapshot and
// kept with it: a server that serves a changing archive makes one per snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "tool/vrx.h"

namespace tool {

class served_archive {
 public:
  // Walks the names once for the media types and variants; tags are made on first use.
  explicit served_archive(std::shared_ptr<const vrx> archive);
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

 private:
  struct entry_info;
  std::shared_ptr<const vrx> archive_;
  std::unique_ptr<entry_info[]> info_;
  unsigned count_ = 0;
};

}  // namespace tool
