// A byte stream over a local pipe or TCP: connect, listen and accept, a read loop and
// an ordered write queue. The owner's subclass hears of events through the handle_*
// operations. A connection is an entity: create it with new on the dispatcher's thread,
// use it only there, and let the dispatcher delete it once it has closed and nothing
// references it.
#pragma once

#include <sys/socket.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tool/array.h"
#include "tool/async/byte_buffer.h"
#include "tool/async/dispatch.h"
#include "tool/async/entity.h"
#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool::async {

// Local pipes live in pipe_folder(), /tmp/korvan-pipes-<user id>, mode 0700: only their
// user can make or reach names there, so nobody else can connect to a listener, take
// its name first or plant a link at it. Listener and client compute the same names.
string pipe_folder();
// The file-system name of the local pipe called name.
string compose_pipe_name(const string& name);
// Makes folder (mode 0700) when it is missing, and checks that it is a real folder, not
// a link, owned by the user and closed to everyone else: 0, or a libuv error (UV_EACCES
// for one that fails the check). connect and listen call it on pipe_folder().
int prepare_pipe_folder(const char* folder);

class pipe_connection : public entity {
 public:
  enum STATE {
    NONE = 0,        // constructed
    RESOLVING = 1,   // TCP host name being looked up
    LISTENING = 2,
    CONNECTING = 3,
    CONNECTED = 4,   // reading
    CLOSING = 5,
    CLOSED = 6,
  };

  explicit pipe_connection(dispatch* d = dispatch::current(true));
  ~pipe_connection() override;
  pipe_connection(const pipe_connection&) = delete;
  pipe_connection& operator=(const pipe_connection&) = delete;

  // Local pipes, in a folder of the user's own (see pipe_folder). Only a listener of the
  // same user is accepted by connect; listen takes over a stale pipe nobody answers on.
  // False when the connection could not start (handle_error has then been called and
  // the connection closed).
  bool connect(const string& name);
  bool listen(const string& name);
  // TCP, to a port from 1 to 65535 (listen also takes 0: any free port); false when the
  // port is outside that or the name lookup could not start. A host with a ':' is looked
  // up as IPv6 ("::1"), any other as IPv4. flag is kept in transport.
  bool connect(const string& host, int port, bool flag);
  bool listen(const string& host, int port, bool flag);
  // Connections a listener lets wait for accept; the system's most by default. Set
  // before listen.
  void set_backlog(int n) { backlog = n; }
  // A TCP listener whose address other listeners of this process (on other threads) may
  // bind too, the system spreading new connections among them (SO_REUSEPORT). A new
  // group's first listener binds alone, failing with UV_EADDRINUSE where another socket
  // has the address as a listener of its own would; those that join take its address.
  // UV_ENOTSUP where the system cannot share a port. Set before listen.
  enum class port_group { none, start, join };
  void share_port(port_group g) { sharing = g; }
  // Takes over fd, an open connected TCP socket (handed from another thread, say): the
  // connection is then connected and reading, as one accept made. False when libuv
  // refuses it (fd is closed then).
  bool adopt(int fd);
  // From handle_incoming of a TCP listener: the new connection's socket, for a connection
  // on another thread to adopt; -1 when none could be taken.
  int accept_socket();
  // Whether listeners can share a port here (see share_port).
  static bool can_share_ports();
  // From handle_incoming of a listener: makes the fresh incoming connected.
  bool accept(pipe_connection* incoming);
  // Writes now or queues a copy; blocks reach the peer in call order, and each gets its
  // own handle_write once its bytes have been handed to the system, though many leave in
  // one write. Bytes sent before the connection is up leave once it is. Takes
  // everything; 0 once the connection is closing or closed.
  uint64_t send(slice<unsigned char> bytes, int = 0);
  // Closes once every block sent so far has been handed to the system.
  void close_when_sent();
  // Closes now, after handing the system what waits and then last, as far as it takes
  // them at once: for a connection that fails, where waiting on the peer could last.
  void close_after(slice<unsigned char> last);
  // The local TCP port of a bound connection (a listener on port 0 learns its port), or 0.
  int local_port() const;
  // The local address of a bound TCP connection as text ("127.0.0.1", "::1"), or empty.
  std::string local_address() const;
  // The peer's address of a TCP connection as text ("127.0.0.1", "::1"); empty for a
  // local pipe or before the connection is up.
  std::string peer_address() const;
  // Backpressure: no handle_read (nor handle_end) from pause_reading until
  // resume_reading, while what was read so far has nowhere to go. Either may be called
  // in any state, a paused connection that comes up stays paused.
  void pause_reading();
  void resume_reading();
  bool reading_paused() const { return read_paused; }
  // Bytes sent that have not been handed to the system yet.
  uint64_t unsent() const {
    return writes_ ? writes_->buffer.length() + writes_->queue.length() + writes_->shared_body.length : 0;
  }

  void stop() override { close(); }
  bool is_active() const override { return state == LISTENING || state == CONNECTING || state == CONNECTED; }
  bool is_closed() const override { return (state == NONE || state == CLOSED) && !lookup_pending; }
  virtual bool is_open() const { return state == LISTENING || state == CONNECTED; }
  virtual bool is_linked() const { return state == CONNECTING || state == CONNECTED; }
  virtual void close();
  virtual void handle_connect() {}
  // bytes live until handle_read returns.
  virtual void handle_read(slice<unsigned char> bytes) { (void)bytes; }
  // One block's bytes were handed to the system (once per send, in call order); what
  // is sent from here goes behind the queue.
  virtual void handle_write() {}
  virtual void handle_close() {}
  // The peer ended its stream (it may still read: a half-close). Closes by default; a
  // subclass may still send its answers, then close.
  virtual void handle_end() { close(); }
  virtual void handle_incoming(int status) { (void)status; }
  // A TCP listener is bound and listening (after its name lookup).
  virtual void handle_listening() {}
  // code is libuv's negative error code.
  virtual void handle_error(int code) { (void)code; }
  void set_state(STATE s);

  STATE state = NONE;
  // 0 for a local pipe; for TCP 1 plus the flag of connect or listen. Kept for the owner.
  int transport = 0;
  int backlog = SOMAXCONN;

 protected:
  // Storage the next read may go to instead of the read buffer, for a subclass that can
  // take bytes in place; handle_read then gets bytes inside it. Empty: the read buffer,
  // which the dispatcher's connections share.
  virtual slice<unsigned char> read_room(uint64_t suggested) {
    (void)suggested;
    return slice<unsigned char>();
  }
  // send() of head and body joined, in one write: a write of the head alone would wait
  // for the peer's acknowledgement before the body could follow.
  uint64_t send_parts(slice<unsigned char> head, slice<unsigned char> body);
  // send_parts without copying the body: it is written from where it lies, and owner
  // (which keeps those bytes alive) is held until they have been handed to the system.
  // One block; the body is copied after all when other bytes are already waiting
  // behind a write, so the order of blocks holds either way.
  uint64_t send_shared(slice<unsigned char> head, slice<unsigned char> body, std::shared_ptr<const void> owner);
  // The connection's socket or pipe descriptor, -1 before it has one: for a subclass
  // that writes with a system call of its own (sendfile) while no write is in flight.
  int descriptor() const;
  // The peer ended the stream (as opposed to a local close).
  bool peer_ended = false;

 private:
  union {
    uv_handle_t any;
    uv_stream_t stream;
    uv_pipe_t pipe;
    uv_tcp_t tcp;
  } handle;
  bool handle_ready = false;
  bool is_pipe = false;
  bool lookup_pending = false;
  bool wants_listen = false;
  port_group sharing = port_group::none;
  bool write_in_flight = false;
  bool close_once_sent = false;
  bool read_paused = false;
  int holding_writes = 0;  // inside a callback: sends join one write started after it
  // What only connecting and listening by name need, made by them: an accepted
  // connection has none.
  struct setup {
    uv_getaddrinfo_t lookup;
    uv_connect_t connect_request;
    string port_text;
  };
  std::unique_ptr<setup> setup_;
  setup& setup_parts();
  // What writing takes, made by the first send and given back once everything sent has
  // been handed to the system, so an idle connection holds none of it.
  struct writes {
    uv_write_t request;  // of the write in flight
    // The bytes of the write in flight, and those sent meanwhile, in call order. Both
    // keep their capacity while writes follow one another, so a steady stream of sends
    // allocates nothing.
    byte_buffer buffer;
    byte_buffer queue;
    // A body of send_shared that follows buffer's bytes in the same write; while it is
    // set, later sends go to queue.
    slice<unsigned char> shared_body;
    std::shared_ptr<const void> shared_owner;
    uint64_t blocks_in_buffer = 0;  // send calls in buffer, each owed a handle_write
    uint64_t blocks_queued = 0;
  };
  std::unique_ptr<writes> writes_;
  writes& writing();

  bool start_lookup(const string& host, int port, bool ipv6);
  // Binds and listens, or connects, to the address the lookup gave.
  void use_address(const sockaddr* address);
  int bind_shared(const sockaddr* address);
  void fail(int code);
  void write_now();
  void drop_writes();
  // Gives back the write buffers and the request once nothing waits to be written.
  void let_go_of_writes();
  static void on_lookup(uv_getaddrinfo_t* req, int status, struct addrinfo* res);
  static void on_connected(uv_connect_t* req, int status);
  static void on_incoming(uv_stream_t* server, int status);
  static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf);
  static void on_written(uv_write_t* req, int status);
  static void on_closed(uv_handle_t* h);
};

}  // namespace tool::async
