// An HTTP connection: requests in, answers out, in order.
#include "tool/http/connection.h"

#include "tool/http/server_shard.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tool::http {

namespace {

// Answers waiting to be written before further requests are read; the bytes of the read
// that found them wait (up to held_input_limit, past which the connection is dropped),
// and nothing more is read until answers have gone out: a client that pipelines without
// reading holds one read's worth, its further requests wait in the system.
constexpr size_t queued_answers_limit = 16;
constexpr uint64_t held_input_limit = 1 << 20;
// Bodies up to small_body are copied and gathered with the heads around them into one
// write, up to batch_limit; larger ones are written from where they lie.
constexpr uint64_t small_body = 16 * 1024;
constexpr uint64_t batch_limit = 64 * 1024;
// What goes from memory while a body sent from its file waits for room in the socket:
// a whole page, so that the file's part stays page-aligned.
constexpr uint64_t page = 4096;
constexpr uint64_t wait_piece = page;

// The Date field's value, made once a second.
std::string_view http_date() {
  thread_local time_t made = 0;
  thread_local char text[40];
  const time_t t = time(nullptr);
  if (t != made) {
    struct tm parts;
    gmtime_r(&t, &parts);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    made = t;
  }
  return text;
}

slice<unsigned char> bytes_of(std::string_view s) {
  return slice<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

connection::connection(server::shard* part, async::dispatch* d)
    : pipe_connection(d),
      owner_(part->owner),
      part_(part) {
  deadline_ = now() + owner_->options().head_timeout_ms;
}

request_reader& connection::reader() {
  if (!reader_) {
    reader_ = std::make_unique<request_reader>(
        owner_->options().limits, [this](const request& head) { return owner_ ? owner_->answers().body_limit(head) : 0; });
    reader_->route_bodies([this](const request& r) { return start_exchange(r); });
  }
  return *reader_;
}

uint64_t connection::now() const { return uv_now(loop()); }

void connection::handle_read(slice<unsigned char> bytes) {
  retired_.clear();
  if (taken_) return to_takeover(bytes);
  if (tunnel_) return exchange_->on_body(bytes);
  if (closing_) return;
  if (handing_off_) {
    after_hand_off_.append(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
    return;
  }
  if (queue_.size() >= queued_answers_limit || !unread_.empty() || holds_input()) {
    if (unread_.length() + bytes.length > held_input_limit || !unread_.append(bytes)) return close();
    if (!exchange_) pause_reading();
    return;
  }
  read_requests(bytes);
}

void connection::read_requests(slice<unsigned char> bytes) {
  while (!bytes.empty() && !closing_ && !taken_ && !holds_input()) {
    if (queue_.size() >= queued_answers_limit) {
      if (!unread_.append(bytes)) return close();
      if (!exchange_) pause_reading();
      return;
    }
    const request_reader::result got = reader().feed(bytes);
    bytes = bytes.sub(got.consumed);
    if (got.what == request_reader::outcome::refused) {
      // Inside an exchange's body the answer may have begun: nothing can follow it.
      if (exchange_) return close();
      return refuse(reader_->refusal());
    }
    // Through the queue, behind earlier answers (the stream's own send takes the same
    // argument, which makes a plain call ambiguous).
    if (reader_->take_continue()) static_cast<channel&>(*this).send(bytes_of("HTTP/1.1 100 Continue\r\n\r\n"));
    if (got.what == request_reader::outcome::more) break;
    head_pending_ = false;  // a head that follows in these bytes starts its own clock
    if (streamed_) {
      streamed_ = false;  // its exchange answers it
      continue;
    }
    if (!answer_one(reader_->taken(), reader_->upgrade())) break;
  }
  if (handing_off_) {
    after_hand_off_.append(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
    if (!unread_.empty()) {
      after_hand_off_.append(reinterpret_cast<const char*>(unread_.view().start), size_t(unread_.length()));
      unread_.empty_out();
    }
    return hand_off_when_sent();
  }
  if (awaited_) {
    // What follows waits for the owner's answer, which must come within the idle time.
    if (owner_) deadline_ = now() + owner_->options().keep_alive_timeout_ms;
    if (!bytes.empty() && (unread_.length() + bytes.length > held_input_limit || !unread_.append(bytes))) close();
    return;
  }
  if (taken_) {
    if (!bytes.empty()) to_takeover(bytes);
    return;
  }
  if (exchange_) {
    // The exchange times its backend; the client's side is timed while it has bytes to take.
    deadline_ = 0;
    if (tunnel_) {
      if (!bytes.empty()) exchange_->on_body(bytes);
      return;
    }
    if (!bytes.empty() && (unread_.length() + bytes.length > held_input_limit || !unread_.append(bytes))) close();
    return;
  }
  // A head that has begun must be whole within the head time; the clock starts at its
  // first byte (or at the accept) and does not restart with each byte.
  // So must a body within the body time, from the end of its head.
  if (reader_ && reader_->in_head()) {
    if (!head_pending_) deadline_ = now() + (owner_ ? owner_->options().head_timeout_ms : 0);
    head_pending_ = true;
    body_pending_ = false;
  } else if (reader_ && reader_->in_body()) {
    if (!body_pending_) deadline_ = now() + (owner_ ? owner_->options().body_timeout_ms : 0);
    head_pending_ = false;
    body_pending_ = true;
  } else {
    head_pending_ = body_pending_ = false;
    if (owner_) deadline_ = now() + owner_->options().keep_alive_timeout_ms;
    // Idle until the next request, which may be long: the request's storage goes back
    // now, while the next connection's can still take its place.
    reader_.reset();
  }
}

bool connection::answer_one(request& r, bool upgrade) {
  if (!owner_) {
    refuse(503);
    return false;
  }
  if (upgrade) {
    if (const upgrade_handler* h = owner_->upgrade_for(r)) {
      if (part_->index != 0 && !owner_->upgrade_on_any_thread(r)) {
        handing_off_ = std::make_unique<request>(std::move(r));
        pause_reading();
        return false;
      }
      return take_upgrade(r, *h);
    }
  }
  if (part_->index != 0 && owner_->answers().runs_on_owner_thread(r)) {
    ask_owner(std::move(r));
    return false;
  }
  response a = owner_->answer(r);
  const bool keep_alive = r.keep_alive && !a.close;
  queue(std::move(a), keep_alive);
  if (!keep_alive) closing_ = true;
  return !closing_;
}

// The upgrade's answer goes out, and from then on the takeover hears the connection.
bool connection::take_upgrade(request& r, const upgrade_handler& h) {
  if (!owner_->take_upgrade_place()) {
    closing_ = true;
    queue(status_response(503, "too many upgraded connections"), false);
    return false;
  }
  response a = status_response(400, "upgrade refused");
  std::unique_ptr<takeover> t = h(r, *this, a);
  if (t) {
    a.close = false;
    queue(std::move(a), true);
    taken_ = std::move(t);
    idle_from_now();
    taken_->on_start();
    return false;
  }
  owner_->give_upgrade_place();
  queue(std::move(a), false);
  closing_ = true;
  return false;
}

void connection::ask_owner(request r) {
  awaited_ = std::make_shared<awaited>(awaited{this, r.keep_alive});
  pause_reading();
  std::shared_ptr<server::mailbox> back = part_->mail;
  const bool asked = owner_->owner_mail_->post([alive = owner_->alive_, back, r = std::move(r), waiting = awaited_] {
    if (!*alive) return;
    response a = (*alive)->answer(r);
    back->post([waiting, a = std::move(a)]() mutable {
      if (waiting->asking) waiting->asking->take_answer(std::move(a));
    });
  });
  if (!asked) take_answer(status_response(503));
}

void connection::take_answer(response a) {
  if (!awaited_) return;
  const bool keep_alive = awaited_->keep_alive && !a.close;
  awaited_->asking = nullptr;
  awaited_.reset();
  queue(std::move(a), keep_alive);
  if (!keep_alive) {
    closing_ = true;
    return pump();
  }
  if (owner_) deadline_ = now() + owner_->options().keep_alive_timeout_ms;
  // What came meanwhile is read now, as after an exchange.
  if (!unread_.empty() && queue_.size() < queued_answers_limit && !closing_) {
    async::byte_buffer held;
    held.swap(unread_);
    read_requests(held.view());
  }
  if (reading_paused() && unread_.empty() && !holds_input() && !taken_ && !exchange_) resume_reading();
  if (ended_ && unread_.empty() && !holds_input() && !exchange_) finish();
}

// The socket leaves by a copy of its descriptor once this side has nothing more to send;
// closing this side then leaves the socket open for the owner's thread.
void connection::hand_off_when_sent() {
  if (!handing_off_ || writing_ || !queue_.empty() || unsent() || state != CONNECTED || !owner_) return;
  const int fd = descriptor() < 0 ? -1 : fcntl(descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return close();
  auto socket = std::make_shared<handed_socket>(fd);
  std::shared_ptr<request> head(std::move(handing_off_));
  handed_off_ = owner_->owner_mail_->post([alive = owner_->alive_, socket, head, after = std::move(after_hand_off_)] {
    if (*alive && !(*alive)->shards_.empty())
      (*alive)->shards_[0]->adopt_upgrade(socket->take(), std::move(*head), after);
  });
  close();
}

void connection::resume_upgrade(request head, std::string after) {
  head_pending_ = false;
  const upgrade_handler* h = owner_ ? owner_->upgrade_for(head) : nullptr;
  if (!h) return refuse(503);
  take_upgrade(head, *h);
  if (taken_ && !after.empty())
    to_takeover(slice<unsigned char>(reinterpret_cast<const unsigned char*>(after.data()), after.size()));
}

void connection::queue(response a, bool keep_alive) {
  outgoing o;
  o.head = write_head(a, http_date(), keep_alive);
  o.close_after = !keep_alive;
  if (!a.head_only && a.status != 304 && a.status != 204 && a.status != 101) {
    if (!a.owned.empty()) {
      auto owned = std::make_shared<const std::string>(std::move(a.owned));
      o.body = bytes_of(*owned);
      o.keep = std::move(owned);
    } else {
      o.body = a.body;
      o.keep = std::move(a.keep);
      o.file = a.file;
      o.file_offset = a.file_offset;
    }
  }
  push(std::move(o));
}

void connection::send(slice<unsigned char> bytes) {
  outgoing o;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
  o.body = bytes_of(*owned);
  o.keep = std::move(owned);
  // A client that takes none of an exchange's answer for the idle time is closed.
  if (exchange_ && !deadline_ && owner_) deadline_ = now() + owner_->options().keep_alive_timeout_ms;
  push(std::move(o));
}

void connection::push(outgoing o) {
  o.size = o.head.size() + o.body.length;
  queued_bytes_ += o.size;
  queue_.push_back(std::move(o));
  pump();
}

void connection::pop_front() {
  queued_bytes_ -= queue_.front().size;
  queue_.pop_front();
}

// The peer's bytes to the takeover; while what it is sent waits unsent, it is heard no
// more (see takeover).
void connection::to_takeover(slice<unsigned char> bytes) {
  taken_->on_bytes(bytes);
  if (taken_ && state == CONNECTED && unsent() > takeover_read_pause) pause_reading();
}

void connection::idle_from_now() {
  probed_ = false;
  if (owner_) deadline_ = now() + owner_->options().keep_alive_timeout_ms;
}

void connection::heard() {
  if (taken_) idle_from_now();
}

void connection::expired() {
  if (taken_ && !probed_ && owner_ && state == CONNECTED && taken_->on_idle()) {
    idle_from_now();
    probed_ = true;
    return;
  }
  close();
}

void connection::finish() {
  closing_ = true;
  pump();
}

void connection::refuse(int status) {
  closing_ = true;
  queue(owner_ ? owner_->answers().refusal(status) : status_response(status), false);
}

// Hands the answers at the front to the socket in one write: their heads and small
// bodies gathered, up to and including the first large body, which is written from
// where its answer holds it (an archive's bytes are never copied), or from its file.
// One write with the socket at a time keeps answers in order and the buffers small.
void connection::pump() {
  if (writing_ || state != CONNECTED) return;
  std::string gathered;
  while (!queue_.empty()) {
    outgoing& o = queue_.front();
    if (!o.head.empty() && owner_) owe(o.head.size() + o.body.length);
    gathered += o.head;
    o.head.clear();
    const bool end = o.close_after;
    if (o.body.length > small_body || gathered.size() + o.body.length > batch_limit) {
      if (o.file >= 0) {
        // The heads go first, straight to the socket when it takes them whole (joined
        // with the file's first bytes, MSG_MORE); else the file follows once they are out.
        // The body's bytes up to the file's next page boundary join them: sendfile from
        // inside a page splits every page of the body in two pieces, which costs the
        // peer's side of the loopback about a fifth of the throughput for large bodies.
        const uint64_t lead = std::min((page - o.file_offset % page) % page, o.body.length);
        gathered.append(reinterpret_cast<const char*>(o.body.start), size_t(lead));
        o.body = o.body.sub(lead);
        o.file_offset += lead;
        if (!gathered.empty() && !send_heads_now(gathered)) break;
        if (!send_from_file(o)) return;
      } else {
        writing_ = true;
        send_shared(bytes_of(gathered), o.body, std::move(o.keep));
        gathered.clear();
      }
    } else {
      gathered.append(reinterpret_cast<const char*>(o.body.start), size_t(o.body.length));
    }
    pop_front();
    if (end) {
      closing_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (writing_ || end || gathered.size() >= batch_limit) break;
  }
  if (!writing_ && !gathered.empty()) {
    // Written from the gathered bytes themselves, which go once written: an idle
    // connection keeps no write buffer of its own.
    writing_ = true;
    auto owned = std::make_shared<const std::string>(std::move(gathered));
    send_shared(slice<unsigned char>(), bytes_of(*owned), owned);
  }
  if (!writing_ && closing_ && queue_.empty()) close();
}

// An answer starts out: the time its bytes have grows with them, from when the
// connection began to owe answers, so a client that takes a byte now and then gains none.
void connection::owe(uint64_t bytes) {
  const server_options& o = owner_->options();
  if (!owing_since_) owing_since_ = now();
  owed_ += bytes;
  send_deadline_ = owing_since_ + o.send_timeout_ms + owed_ * 1000 / std::max<uint64_t>(o.min_send_rate, 1);
}

// Writes the bytes straight to the socket, which no write is using; true when it took
// them all. What it did not take stays in bytes for the ordinary write.
bool connection::send_heads_now(std::string& bytes) {
  const int socket = descriptor();
  ssize_t n;
  do n = socket < 0 ? -1 : ::send(socket, bytes.data(), bytes.size(), MSG_MORE | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n > 0) bytes.erase(0, size_t(n));
  return bytes.empty();
}

// sendfile until the body is out (true) or the socket is full. Then a small piece goes
// from memory through the ordinary write, which waits for room, and the file carries on
// after it (false). A file that cannot be sent from has the rest sent from memory.
bool connection::send_from_file(outgoing& o) {
  const int socket = descriptor();
  while (!o.body.empty()) {
    off_t at = off_t(o.file_offset);
    const size_t want = size_t(o.body.length < (1u << 30) ? o.body.length : (1u << 30));
    const ssize_t n = socket < 0 ? -1 : sendfile(socket, o.file, &at, want);
    if (n > 0) {
      o.file_offset += uint64_t(n);
      o.body = o.body.sub(uint64_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    writing_ = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint64_t take = o.body.length < wait_piece ? o.body.length : wait_piece;
      send_shared(slice<unsigned char>(), o.body.sub(0, take), o.keep);
      o.body = o.body.sub(take);
      o.file_offset += take;
      return false;
    }
    o.file = -1;
    send_shared(slice<unsigned char>(), o.body, o.keep);
    o.body = slice<unsigned char>();
    return false;
  }
  return true;
}

void connection::handle_write() {
  retired_.clear();
  writing_ = false;
  // Idle once the answers are out, unless a head or a body has begun: that keeps its time.
  if (owner_ && !taken_ && !(reader_ && (reader_->in_head() || reader_->in_body())))
    deadline_ = now() + owner_->options().keep_alive_timeout_ms;
  pump();
  if (!writing_ && queue_.empty()) owing_since_ = owed_ = send_deadline_ = 0;
  if (handing_off_) return hand_off_when_sent();
  if (taken_ && reading_paused() && unsent() <= takeover_read_pause) resume_reading();
  if (exchange_) {
    if (!unsent()) deadline_ = 0;
    exchange_->on_drained();
  }
  // Answers went out: requests held back meanwhile are read now.
  if (!unread_.empty() && queue_.size() < queued_answers_limit && !closing_ && !taken_ && !tunnel_ &&
      !holds_input()) {
    async::byte_buffer held;
    held.swap(unread_);
    read_requests(held.view());
  }
  if (reading_paused() && unread_.empty() && queue_.size() < queued_answers_limit && !taken_ && !exchange_ &&
      !holds_input())
    resume_reading();
  if (ended_ && unread_.empty() && !exchange_ && !holds_input()) finish();
}

// A peer that half-closes after its requests (shutdown of its sending side) still
// reads: the requests read so far are answered before the close.
void connection::handle_end() {
  if (taken_ || tunnel_ || (exchange_ && !body_done_)) return close();
  ended_ = true;
  if (unread_.empty() && !exchange_ && !holds_input()) finish();
}

void connection::handle_close() {
  if (taken_) {
    taken_->on_close();
    if (owner_) owner_->give_upgrade_place();
  }
  taken_.reset();
  if (counted_tunnel_ && owner_) owner_->give_upgrade_place();
  if (awaited_) awaited_->asking = nullptr;
  awaited_.reset();
  counted_tunnel_ = false;
  if (exchange_) exchange_->on_close();
  exchange_.reset();
  retired_.clear();
  queue_.clear();
  queued_bytes_ = 0;
  if (part_) part_->forget(this, !handed_off_);
}

}  // namespace tool::http
