// One accepted HTTP connection: reads requests in order, asks its server for each
// answer, and writes the answers in order, large bodies from where they lie. Knows
// nothing of archives: it sends what an answer holds, keeping the answer's owner alive
// until the bytes are out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/async/byte_buffer.h"
#include "tool/async/pipe_connection.h"
#include "tool/http/exchange.h"
#include "tool/http/request_reader.h"
#include "tool/http/response.h"
#include "tool/http/server.h"

namespace tool::http {

class connection : public async::pipe_connection, public channel, public exchange_channel, private body_sink {
 public:
  connection(server::shard* part, async::dispatch* d);

  void handle_read(slice<unsigned char> bytes) override;
  void handle_write() override;
  void handle_close() override;
  void handle_end() override;

  // channel, for a takeover or an exchange.
  void send(slice<unsigned char> bytes) override;
  using pipe_connection::send;
  void finish() override;
  void abandon() override { close(); }
  void heard() override;
  // Both: what waits in the queue and in the socket's.
  uint64_t unsent() const override { return queued_bytes_ + pipe_connection::unsent(); }
  // exchange_channel (connection_exchange.cpp).
  void pause_body(bool paused) override;
  void done(bool keep_alive) override;
  void reply(response a) override;
  void tunnel() override;
  std::string peer_address() const override { return pipe_connection::peer_address(); }

  // The server's sweep calls expired when now (the loop's clock, ms) is past the
  // deadline: it closes, or for a takeover that sends a probe, waits once more.
  uint64_t deadline() const {
    return send_deadline_ && (!deadline_ || send_deadline_ < deadline_) ? send_deadline_ : deadline_;
  }
  void expired();
  void detach() {
    owner_ = nullptr;
    part_ = nullptr;
  }
  // An answer the owner's thread made for this connection's request (see ask_owner).
  void take_answer(response a);

 private:
  friend struct server::shard;
  // A request waiting for an answer from the owner's thread; the connection forgets it
  // when it closes first.
  struct awaited {
    connection* asking;
    bool keep_alive;
  };
  struct outgoing {
    std::string head;
    slice<unsigned char> body;
    std::shared_ptr<const void> keep;  // what body points into
    int file = -1;                     // the body is also there, at file_offset
    uint64_t file_offset = 0;
    bool close_after = false;
    uint64_t size = 0;  // of head and body when queued, counted in queued_bytes_
  };
  // Answers in order. Empty, it holds no memory: most connections are idle, and a
  // deque would hold a block of its own from the start.
  class answer_queue {
   public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    outgoing& front() { return items_[head_]; }
    void push_back(outgoing o) { items_.push_back(std::move(o)); }
    void pop_front() {
      items_[head_++] = outgoing();
      if (empty()) clear();
    }
    void clear() {
      std::vector<outgoing>().swap(items_);
      head_ = 0;
    }

   private:
    std::vector<outgoing> items_;
    size_t head_ = 0;
  };
  bool send_from_file(outgoing& o);
  bool send_heads_now(std::string& bytes);
  void read_requests(slice<unsigned char> bytes);
  bool answer_one(request& r, bool upgrade);
  bool take_upgrade(request& r, const upgrade_handler& h);
  // A handler that runs on the owner's thread only, asked from another: the answer
  // comes back later (take_answer); requests after it wait as behind an exchange.
  void ask_owner(request r);
  // An upgrade the owner's thread must take: once every answer before it is out, the
  // socket goes there with the request and the bytes after it (resume_upgrade).
  void hand_off_when_sent();
  void resume_upgrade(request head, std::string after);
  bool holds_input() const { return exchange_holds_input() || awaited_ || handing_off_; }
  void queue(response a, bool keep_alive);
  void pump();
  void owe(uint64_t bytes);
  void push(outgoing o);
  void pop_front();
  void to_takeover(slice<unsigned char> bytes);
  void idle_from_now();
  void refuse(int status);
  uint64_t now() const;
  // A request to a stream route: its exchange, the body fed to it as it is read.
  body_sink* start_exchange(const request& r);
  void on_body(slice<unsigned char> bytes) override;
  void on_body_end() override;
  void end_exchange();
  // The exchange's request has been read whole: what follows waits until it is done.
  bool exchange_holds_input() const { return exchange_ && body_done_; }

  server* owner_;
  server::shard* part_;
  size_t slot_ = 0;  // where the shard's list holds this connection
  // Made when a request's bytes arrive, let go once it is answered: an idle connection
  // holds none.
  std::unique_ptr<request_reader> reader_;
  request_reader& reader();
  answer_queue queue_;
  uint64_t queued_bytes_ = 0;
  async::byte_buffer unread_;  // bytes held back while answers wait to be written
  bool writing_ = false;       // a piece is with the socket
  bool closing_ = false;       // no more requests: close once the queue is out
  bool ended_ = false;         // the peer sent all it will: answer it, then close
  bool head_pending_ = true;   // a head is awaited against the head time (from the accept)
  bool body_pending_ = false;  // a body is awaited against the body time
  std::unique_ptr<takeover> taken_;
  bool probed_ = false;  // the takeover's probe is out; silence until the deadline closes
  std::unique_ptr<exchange> exchange_;
  // Exchanges that are done, deleted when the connection next hears from its socket,
  // where none of them can be inside a call.
  std::vector<std::unique_ptr<exchange>> retired_;
  bool streamed_ = false;      // the request the reader just gave went to an exchange
  bool body_done_ = false;     // the exchange's request body has been read
  bool exchange_keep_alive_ = false;
  bool tunnel_ = false;        // bytes from the client go to the exchange as they are
  bool counted_tunnel_ = false;  // a tunnel counted among the server's upgrades
  std::shared_ptr<awaited> awaited_;
  // An upgrade for the owner's thread: its request and the bytes read after it.
  std::unique_ptr<request> handing_off_;
  std::string after_hand_off_;
  bool handed_off_ = false;  // the socket went to the owner's thread, still counted there
  uint64_t deadline_ = 0;
  // While answers are owed: when the owing began, the bytes owed since, and the time
  // by which they must all be out.
  uint64_t owing_since_ = 0, owed_ = 0, send_deadline_ = 0;
};

}  // namespace tool::http
