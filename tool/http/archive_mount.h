// An archive served at a URL prefix: GET and HEAD of its entries with media types,
// entity tags and 304, byte ranges, pre-compressed variants and folder indexes.
//
// The mount serves snapshots, not one fixed archive: its source returns the archive to
// answer from. A fixed archive is a source that always returns the same snapshot
// (archive_mount::fixed); a changing one (a live folder, archive_mount::following)
// returns a new snapshot after each change. What the mount knows per entry (tags,
// media types, variants) is made once per snapshot and rebuilt when the source returns
// another one. Every answer keeps its snapshot alive until its last byte has been sent,
// so a snapshot may be dropped by its source at any time.
//
// A versioned source is asked for its snapshot only when its version moves; a plain
// snapshot_source is called once per request. Each thread keeps its own hold on the
// facts of the snapshot it last answered from, checked against the version: while it
// has not moved, an answer takes no lock and writes no memory another thread writes
// (the reference its body keeps is counted on that thread's own hold). A swap is seen
// by every thread at its next request, and the first thread to answer from the new
// snapshot lets go of the other threads' holds of older ones, so that a snapshot lives
// no longer than its answers, whichever threads stop answering.
//
// Threads: answer, current and headers_problem may be called from any number of
// threads at once; the source must allow that too. Set the public members before
// serving.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tool/http/header_rules.h"
#include "tool/http/request.h"
#include "tool/http/response.h"
#include "tool/per_thread.h"
#include "tool/vrx.h"
#include "tool/vrx/served.h"
#include "tool/vrx/served_forms.h"

namespace tool {
class live_folder;
}

namespace tool::http {

using snapshot_source = std::function<std::shared_ptr<const vrx>()>;

// A source that tells cheaply whether its snapshot changed: version() is a load (no
// lock), and moves whenever snapshot() would return another snapshot; snapshot(v)
// returns the current snapshot and sets v to its version, read together with it.
struct versioned_source {
  std::function<uint64_t()> version;
  std::function<std::shared_ptr<const vrx>(uint64_t& version)> snapshot;
};

class archive_mount {
 public:
  // Called once per request.
  explicit archive_mount(snapshot_source source);
  explicit archive_mount(versioned_source source);
  ~archive_mount();
  archive_mount(const archive_mount&) = delete;
  archive_mount& operator=(const archive_mount&) = delete;

  // A source that always returns archive.
  static versioned_source fixed(std::shared_ptr<const vrx> archive);
  // A source that follows folder's latest snapshot (live_folder::swaps is its version).
  // The folder must outlive the mount.
  static versioned_source following(const live_folder& folder);

  // Cache-Control by default: entries whose names carry a content hash
  // (stages::has_content_hash; HTML excepted) get hashed_cache_control, since a new
  // build names new bytes anew; every other answer gets cache_control, where "no-cache"
  // revalidates each time, so a new build is seen at once while unchanged files cost
  // a 304.
  std::string cache_control = "no-cache";
  std::string hashed_cache_control = "public, max-age=31536000, immutable";
  // The source's entries change under the same names (a live folder): every answer
  // gets cache_control, so an edit is never hidden by a cached copy.
  bool live = false;

  // The page of an app with client-side routes (a name within the mount, such as
  // "index.html"): a request that finds nothing and is a route (stages::takes_fallback)
  // is answered with it, status 200, with cache_control. Empty: no fallback. Files and
  // folder redirects win over it.
  std::string fallback;

  // Header rules for 200, 206 and 304 answers and the fallback (tool/http/header_rules.h), applied after
  // the mount's own fields: first those of the snapshot's `_headers` (an entry at the
  // archive's root, read once per snapshot and never served), then these. Their
  // patterns see URL paths from the mount's root: "/a.js" is the mount's a.js. In a live
  // mount they leave Cache-Control as it is.
  header_rules rules;
  // Called once for each snapshot whose _headers cannot be read, with the problem
  // ("_headers line 3: why"), from the thread answering; that snapshot is answered
  // without the file's rules.
  std::function<void(const std::string& problem)> on_bad_headers;
  // The problem with the current snapshot's _headers; empty when it reads or is absent.
  std::string headers_problem() const;

  // Compressible entries that have no stored variant are also sent brotli-compressed,
  // in forms the mount makes once per entry of a snapshot on threads of its own
  // (tool/vrx/served_forms.h), starting with the first snapshot current() sees: until
  // an entry's form is there it is sent as it is. Such answers have a strong tag of their
  // own, Vary: Accept-Encoding, and ranges of the compressed bytes. Set before serving.
  bool compress = false;

  // Archive bytes that are the contents of an open file (mapped into memory): stored
  // entries whose bytes lie in `bytes` are sent from the file with sendfile. Answers
  // from any other snapshot are sent from memory. The descriptor must stay open while
  // the mount serves.
  struct backing_file {
    int fd = -1;
    slice<unsigned char> bytes;
  };
  backing_file file;

  // Called with the path of every request the snapshot has no entry for and the 404
  // about to be sent, which it may amend (to say why, say); on the answering thread.
  std::function<void(std::string_view path, response& refused)> missing;

  // Text added to the HTML pages sent (the live-reload client's tag, which live_reload
  // asks the pipeline to add), where stages::insert_point says. Such an answer's length,
  // tag and ranges are of the bytes sent, and a page's pre-compressed variants are not
  // sent while it gets the text.
  struct page_insert {
    std::string text;
    std::string marker;  // a page that holds it already is sent as it is
  };

  // The answer to r, whose decoded path within the mount is path (the part after the
  // mount's prefix); insert, when given, is added to HTML pages.
  response answer(const request& r, std::string_view path, const page_insert* insert = nullptr) const;

  // The per-entry facts of the source's current snapshot; null when it has none.
  std::shared_ptr<const served_archive> current() const;

 private:
  struct headers_file;
  struct facts;
  struct hold;
  struct thread_view;
  // The current snapshot's facts and its _headers, on the calling thread's own count.
  std::shared_ptr<const facts> now() const;
  // The facts of snapshot, shared by every thread: made under lock_ when it is newer
  // than the last ones made, when the holds of older ones are let go. version: the
  // snapshot's, then that of the facts returned; generation: theirs.
  std::shared_ptr<const facts> shared_facts(std::shared_ptr<const vrx> snapshot, uint64_t& version,
                                            uint64_t& generation) const;
  // Puts a thread's hold back in its view, unless newer facts were made meanwhile.
  void give_back(thread_view& view, hold* h) const;

  versioned_source source_;
  const bool versioned_;  // else version() is 0 and snapshot() is called for every request
  const std::unique_ptr<per_thread<thread_view>> views_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<const facts> shared_;
  mutable uint64_t shared_version_ = 0;
  mutable std::atomic<uint64_t> generation_{0};  // counts the facts made; read without lock_
  mutable std::shared_ptr<form_maker> forms_;  // made with the first snapshot, when compress
};

}  // namespace tool::http
