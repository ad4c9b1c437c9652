// Answering from an archive: route (method) -> find -> encoding -> cache -> header
// rules -> validators -> range -> the answer with its view of the snapshot's bytes.
#include "tool/http/archive_mount.h"

#include <algorithm>

#include "tool/http/stages.h"
#include "tool/live_folder.h"
#include "tool/media_type.h"

namespace tool::http {

archive_mount::archive_mount(snapshot_source source)
    : source_{nullptr,
              [source = std::move(source)](uint64_t& version) {
                version = 0;
                return source ? source() : nullptr;
              }},
      versioned_(false),
      views_(std::make_unique<per_thread<thread_view>>()) {}

archive_mount::archive_mount(versioned_source source)
    : source_(std::move(source)),
      versioned_(bool(source_.version) && bool(source_.snapshot)),
      views_(std::make_unique<per_thread<thread_view>>()) {}

archive_mount::~archive_mount() = default;

versioned_source archive_mount::fixed(std::shared_ptr<const vrx> archive) {
  return {[] { return uint64_t(0); },
          [archive = std::move(archive)](uint64_t& version) {
            version = 0;
            return archive;
          }};
}

versioned_source archive_mount::following(const live_folder& folder) {
  return {[&folder] { return folder.swaps(); }, [&folder](uint64_t& version) { return folder.archive(version); }};
}

// A snapshot's _headers: its entry number (0: none), its rules, or why it cannot be read.
struct archive_mount::headers_file {
  unsigned entry = 0;
  header_rules rules;
  std::string problem;

  explicit headers_file(const vrx& archive) : entry(archive.number_of_name("_headers")) {
    if (!entry) return;
    const slice<unsigned char> bytes = archive.get(entry - 1);
    std::vector<header_rule> read;
    if (read_headers_file(std::string_view(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length)), read,
                          problem))
      rules = header_rules(read);
    else
      problem = "_headers " + problem;
  }
};

// What answers from one snapshot need. Each thread holds its own copy, so that the
// references answers keep are counted apart from other threads': aligned, so that its
// count (made with it by make_shared) shares no cache line with other memory.
struct alignas(64) archive_mount::facts {
  std::shared_ptr<const served_archive> served;
  std::shared_ptr<const headers_file> headers;
};

// A thread's hold on the facts it last answered from: their copy counted on that
// thread, the source's version then, and the mount's generation they are of.
struct archive_mount::hold {
  std::shared_ptr<const facts> counted;
  uint64_t version = 0, generation = 0;
};

// Where a thread keeps its hold. The thread takes it out while it answers (exchange),
// so that a thread making newer facts can let go of the holds of idle threads: each
// hold is used and deleted only by whoever took it out.
struct archive_mount::thread_view {
  std::atomic<hold*> held{nullptr};
  ~thread_view() { delete held.load(); }
};

std::shared_ptr<const archive_mount::facts> archive_mount::shared_facts(std::shared_ptr<const vrx> snapshot,
                                                                       uint64_t& version,
                                                                       uint64_t& generation) const {
  bool new_problem = false, newer = false;
  std::shared_ptr<const facts> made;
  {
    std::lock_guard<std::mutex> locked(lock_);
    // A versioned source's snapshot older than the one made last (its thread read it
    // before the swap) is answered with the newer one.
    newer = !shared_ || (shared_->served->snapshot() != snapshot && (!versioned_ || version > shared_version_));
    if (newer) {
      auto served = std::make_shared<const served_archive>(snapshot, compress);
      if (compress) {
        if (!forms_) forms_ = std::make_shared<form_maker>();
        forms_->start(served);
      }
      auto headers = std::make_shared<const headers_file>(*snapshot);
      new_problem = !headers->problem.empty();
      shared_ = std::make_shared<const facts>(facts{std::move(served), std::move(headers)});
      shared_version_ = version;
      generation_.fetch_add(1);
    } else if (shared_->served->snapshot() == snapshot) {
      // The same snapshot under a later version is still current.
      shared_version_ = std::max(shared_version_, version);
    }
    made = shared_;
    version = shared_version_;
    generation = generation_.load(std::memory_order_relaxed);
  }
  if (newer) {
    // Threads that answer no more would hold older snapshots for good: let go of
    // theirs. A thread answering now checks the generation when it puts its hold back.
    views_->each([&](thread_view& view) {
      hold* h = view.held.exchange(nullptr);
      if (h && h->generation < generation) delete h;
      else if (h) give_back(view, h);
    });
  }
  if (new_problem && on_bad_headers) on_bad_headers(made->headers->problem);
  return made;
}

void archive_mount::give_back(thread_view& view, hold* h) const {
  // Once back in the view, h is another thread's to take and delete.
  const uint64_t generation = h->generation;
  delete view.held.exchange(h);
  // Newer facts were made meanwhile, and their maker may have found the view empty.
  if (generation_.load() != generation) delete view.held.exchange(nullptr);
}

std::shared_ptr<const archive_mount::facts> archive_mount::now() const {
  if (!source_.snapshot) return nullptr;
  thread_view* view = views_->local();
  uint64_t version = versioned_ ? source_.version() : 0;
  hold* h = view ? view->held.exchange(nullptr) : nullptr;
  std::shared_ptr<const vrx> snapshot;
  if (!versioned_) snapshot = source_.snapshot(version);
  if (h && (versioned_ ? h->version != version : h->counted->served->snapshot() != snapshot)) {
    delete h;
    h = nullptr;
  }
  if (!h) {
    if (versioned_) snapshot = source_.snapshot(version);
    if (!snapshot) return nullptr;
    uint64_t generation = 0;
    std::shared_ptr<const facts> shared = shared_facts(std::move(snapshot), version, generation);
    if (!view) return shared;  // past the table's threads: the shared count
    h = new hold{std::make_shared<const facts>(*shared), version, generation};
  }
  std::shared_ptr<const facts> held = h->counted;
  give_back(*view, h);
  return held;
}

std::shared_ptr<const served_archive> archive_mount::current() const {
  std::shared_ptr<const facts> f = now();
  return f ? std::shared_ptr<const served_archive>(f, f->served.get()) : nullptr;
}

std::string archive_mount::headers_problem() const {
  std::shared_ptr<const facts> f = now();
  return f ? f->headers->problem : std::string();
}

namespace {

std::string content_type(std::string_view media_type) {
  if (media_type.empty()) return "application/octet-stream";
  std::string type(media_type);
  if (is_text_media_type(media_type)) type += "; charset=utf-8";
  return type;
}

}  // namespace

response archive_mount::answer(const request& r, std::string_view path, const page_insert* insert) const {
  if (r.method != "GET" && r.method != "HEAD") {
    response refused = status_response(405);
    refused.set_header("Allow", "GET, HEAD");
    return refused;
  }
  const bool head = r.method == "HEAD";
  auto with_head = [&](response a) {
    a.head_only = head;
    return a;
  };
  // Held on this thread's own count; the answer's body keeps it.
  const std::shared_ptr<const facts> held = now();
  if (!held) return with_head(status_response(503, "no archive to serve"));
  const served_archive* const served = held->served.get();
  const headers_file* const headers = held->headers.get();

  stages::found found = stages::find_entry(served->archive(), path);
  if (found.redirect) return with_head(folder_redirect(r));
  if (found.number == headers->entry) found.number = 0;
  const bool fallen_back = found.number == 0 && !fallback.empty() && stages::takes_fallback(r, path);
  if (fallen_back) found = stages::find_entry(served->archive(), fallback);
  if (found.number == 0 || found.redirect || found.number == headers->entry) {
    response refused = status_response(404);
    if (missing) missing(path, refused);
    return with_head(std::move(refused));
  }

  std::string_view media_type = served->media_type(found.number);
  if (found.index) media_type = "text/html";
  const bool html = media_type == "text/html" || media_type == "application/xhtml+xml";

  // A page that gets the text is made anew, held by the answer.
  std::shared_ptr<const std::string> page;
  if (insert && html) {
    const slice<unsigned char> original = served->archive().get(found.number - 1);
    page = stages::inserted_page(std::string_view(reinterpret_cast<const char*>(original.start), size_t(original.length)),
                                 insert->text, insert->marker);
  }

  const served_archive::variants stored = page ? served_archive::variants() : served->variants_of(found.number);
  // A made form stands in for a stored brotli variant (an entry has one or the other).
  const served_archive::made_form* made = page ? nullptr : served->form(found.number);
  const stages::coding coding =
      stages::choose_coding(r.header("Accept-Encoding"), stored.brotli != 0 || made, stored.gzip != 0);
  const bool made_sent = made && coding == stages::coding::brotli;
  const unsigned sent = coding == stages::coding::brotli ? stored.brotli
                        : coding == stages::coding::gzip ? stored.gzip
                                                         : found.number;
  slice<unsigned char> bytes = made_sent ? made->bytes.view() : served->archive().get(sent - 1);
  std::string inserted_tag;
  std::string_view etag = made_sent ? std::string_view(made->etag) : served->etag(sent);
  if (bytes.empty() || etag.empty()) return with_head(status_response(500, "damaged entry"));
  if (page) {
    bytes = slice<unsigned char>(reinterpret_cast<const unsigned char*>(page->data()), page->size());
    inserted_tag = stages::inserted_etag(etag, insert->text);
    etag = inserted_tag;
  }

  response a;
  a.head_only = head;
  a.set_header("Content-Type", content_type(media_type));
  if (coding != stages::coding::identity)
    a.set_header("Content-Encoding", coding == stages::coding::brotli ? "br" : "gzip");
  if (stored.brotli || stored.gzip || (!page && served->gets_form(found.number))) a.set_header("Vary", "Accept-Encoding");
  a.set_header("ETag", std::string(etag));
  const bool hashed = !live && !html && !fallen_back && stages::has_content_hash(path);
  a.set_header("Cache-Control", hashed ? hashed_cache_control : cache_control);

  // The rules see the path asked for and, when another file answers it, that file's,
  // from the mount's root: the archive's _headers names the archive's paths.
  std::string url_path = "/", file_path;
  url_path += path;
  if (fallen_back) file_path = url_path.substr(0, 1) + fallback;
  else if (found.index) file_path = url_path + "index.html";
  headers->rules.apply(url_path, file_path, a, live);
  rules.apply(url_path, file_path, a, live);

  const std::string* none_match = r.header("If-None-Match");
  if (none_match && stages::none_match_hits(*none_match, etag)) {
    a.status = 304;
    return a;
  }

  if (page) a.keep = page;
  else a.keep = held;
  a.body = bytes;
  if (file.fd >= 0 && bytes.start >= file.bytes.start && bytes.start + bytes.length <= file.bytes.start + file.bytes.length) {
    a.file = file.fd;
    a.file_offset = uint64_t(bytes.start - file.bytes.start);
  }
  a.set_header("Accept-Ranges", "bytes");
  const std::string* range = r.header("Range");
  const std::string* if_range = r.header("If-Range");
  // If-Range with another tag (or a date: entries have none) asks for the whole.
  if (!range || (if_range && *if_range != etag)) return a;
  stages::byte_range part;
  switch (stages::pick_range(*range, bytes.length, part)) {
    case stages::range_answer::whole: return a;
    case stages::range_answer::unsatisfiable: {
      response refused = status_response(416);
      refused.head_only = head;
      refused.set_header("Content-Range", "bytes */" + std::to_string(bytes.length));
      refused.set_header("ETag", std::string(etag));
      return refused;
    }
    case stages::range_answer::part:
      a.status = 206;
      a.body = bytes.sub(part.first, part.last - part.first + 1);
      a.file_offset += part.first;
      a.set_header("Content-Range", "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
                                        std::to_string(bytes.length));
      return a;
  }
  return a;
}

}  // namespace tool::http
