// Data-connection throughput over loopback TCP: an echo round trip per message with a
// window of messages in flight, against the same echo written directly on libuv.
// Both run client and server on one thread and one loop.
// And the dispatcher's heartbeat with 10,000 idle connections, against the same with
// every heartbeat walking them all.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/async/async.h"

namespace {

// Times echo round trips over loopback and the cost of one dispatcher heartbeat, with client and
// server sharing a thread. In the echo benchmarks the client first sends a window of messages, and
// from then on each echo that comes back triggers the next send, so the number in flight holds
// steady without the timed loop sending anything. The timed loop only turns the event loop until
// one more echo has been counted. The libuv half repeats the scheme with plain callbacks that
// share one raw_bench through the handles' data pointers. Connections must be up before the window
// is sent.
constexpr int window = 8;

// --- ours -------------------------------------------------------------------------

using tool::async::data_connection;
using tool::async::dispatch;
using tool::async::pipe_connection;

// Plays both server roles: the listening object gets handle_incoming and creates another echo_side
// per connection, and that one gets on_data and returns the message unchanged.
struct echo_side : data_connection {
  std::vector<tool::handle<echo_side>> accepted;
  void on_data(tool::slice<unsigned char> m) override { send_data(m); }
  void handle_incoming(int) override {
    auto* in = new echo_side;
    // Stored before accept runs, so the new connection already has an owner when its callbacks can
    // start.
    accepted.push_back(in);
    accept(in);
  }
};

struct client_side : data_connection {
  std::string payload;
  // Echoes received so far; the timed loop compares it with its own target.
  uint64_t done = 0;
  bool connected = false;
  void on_connect() override { connected = true; }
  void on_data(tool::slice<unsigned char>) override {
    ++done;
    // One send per echo keeps exactly the initial window in flight.
    send_data(bytes());
  }
  // The slice points into payload, so payload must not change once sending has begun.
  tool::slice<unsigned char> bytes() const {
    return tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  }
};

void BM_DataConnectionEcho(benchmark::State& state) {
  dispatch* d = dispatch::current(true);
  {
    tool::handle<echo_side> server(new echo_side);
    // Port 0 lets the system pick a free port. The loop below waits for the listener to leave
    // RESOLVING before local_port() is read.
    server->listen(tool::string("127.0.0.1"), 0, false);
    while (server->state == pipe_connection::RESOLVING) d->heartbeat();
    tool::handle<client_side> client(new client_side);
    client->payload.assign(size_t(state.range(0)), 'x');
    client->connect(tool::string("127.0.0.1"), server->local_port(), false);
    while (!client->connected) d->heartbeat();
    for (int i = 0; i < window; ++i) client->send_data(client->bytes());
    uint64_t target = 0;
    for (auto _ : state) {
      // One iteration stands for one echo, not one heartbeat. If a single heartbeat brings done to
      // 8, iterations 1 to 8 pass without turning the loop again.
      ++target;
      while (client->done < target) d->heartbeat();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // Counts the payload once per round trip, though it crosses the loopback twice.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    client->close();
    server->close();
  }
  // The handles went out of scope with the block above, so they are released before the dispatcher
  // shuts down.
  dispatch::shutdown_current();
}

// --- the heartbeat with idle connections -----------------------------------------

// An entity that cannot tell when it closes: while one is listed, every heartbeat walks
// the whole list to find the closed, which is what every heartbeat did before entities
// told.
struct untold_entity : tool::async::entity {
  untold_entity() : entity(dispatch::current(true)) {}
  void stop() override {}
  bool is_active() const override { return false; }
  bool is_closed() const override { return false; }
};

struct idle_side : pipe_connection {
  // Set on the listening object only; clients and accepted sides leave it null because they never
  // listen.
  std::vector<tool::handle<idle_side>>* accepted = nullptr;
  void handle_incoming(int) override {
    auto* in = new idle_side;
    if (accept(in)) accepted->push_back(in);
  }
};

// range(0): connected pairs (two entities each); range(1): 1 to walk them all.
void BM_HeartbeatIdleConnections(benchmark::State& state) {
  dispatch* d = dispatch::current(true);
  {
    std::vector<tool::handle<idle_side>> accepted, clients;
    tool::handle<idle_side> server(new idle_side);
    server->accepted = &accepted;
    server->listen(tool::string("127.0.0.1"), 0, false);
    const size_t pairs = size_t(state.range(0));
    for (size_t i = 0; i < pairs; ++i) {
      clients.push_back(new idle_side);
      // Connects one pair at a time: for i = 0 the loop below runs until accepted holds 1 entry,
      // so connections do not pile up in the listen queue.
      clients.back()->connect(tool::string("127.0.0.1"), server->local_port(), false);
      while (accepted.size() <= i) d->run_for(100);
    }
    // Created after all pairs are connected, so the full walks do not slow the setup; with
    // range(1) at 0 the pointer stays null.
    std::unique_ptr<untold_entity> walker(state.range(1) ? new untold_entity : nullptr);
    for (auto _ : state) d->heartbeat();
    state.SetItemsProcessed(int64_t(state.iterations()));
    for (auto& c : clients) c->close();
    for (auto& c : accepted) c->close();
    server->close();
  }
  dispatch::shutdown_current();
}

// --- libuv directly ---------------------------------------------------------------

struct raw_write {
  // Must stay the first member: raw_written casts the request pointer back to the whole raw_write.
  uv_write_t req;
  char* data;
};

// Ignores the status, so writes cancelled by uv_close release their memory here too.
void raw_written(uv_write_t* req, int) {
  auto* w = reinterpret_cast<raw_write*>(req);
  free(w->data);
  free(w);
}

void raw_send(uv_stream_t* s, const char* p, size_t n) {
  auto* w = static_cast<raw_write*>(malloc(sizeof(raw_write)));
  w->data = static_cast<char*>(malloc(n));
  // The copy is needed because p may point into the read buffer, which the next read overwrites
  // while this write is still pending.
  memcpy(w->data, p, n);
  uv_buf_t b = uv_buf_init(w->data, unsigned(n));
  uv_write(&w->req, s, &b, 1, raw_written);
}

void raw_alloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  // One buffer serves both connections. That works because each read callback is done with the
  // bytes, or has copied them, before it returns.
  static thread_local std::vector<char> storage;
  storage.resize(suggested);
  *buf = uv_buf_init(storage.data(), unsigned(suggested));
}

struct raw_bench {
  uv_loop_t loop;
  uv_tcp_t server, accepted, client;
  uv_connect_t connect;
  std::string payload;
  uint64_t received = 0, done = 0;
  bool connected = false;
  bool nodelay = false;
};

void raw_echo_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  // Zero means nothing to read right now and a negative n means end of stream or an error; neither
  // is echoed.
  if (n > 0) raw_send(s, buf->base, size_t(n));
}

void raw_client_read(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
  auto* b = static_cast<raw_bench*>(s->data);
  if (n <= 0) return;
  b->received += uint64_t(n);
  // TCP keeps no message borders, so echoes are counted by bytes. With a 64-byte payload and 150
  // bytes received, two messages are counted and 22 bytes wait for the next read.
  while (b->received >= b->payload.size()) {
    b->received -= b->payload.size();
    ++b->done;
    raw_send(s, b->payload.data(), b->payload.size());
  }
}

// nodelay: both sockets with TCP_NODELAY, as the data connections have them.
void raw_echo(benchmark::State& state, bool nodelay) {
  signal(SIGPIPE, SIG_IGN);  // the closing handshake below may write to a closed peer
  raw_bench b;
  b.nodelay = nodelay;
  b.payload.assign(size_t(state.range(0)), 'x');
  uv_loop_init(&b.loop);
  uv_tcp_init(&b.loop, &b.server);
  sockaddr_in addr;
  uv_ip4_addr("127.0.0.1", 0, &addr);
  uv_tcp_bind(&b.server, reinterpret_cast<sockaddr*>(&addr), 0);
  b.server.data = &b;
  uv_listen(reinterpret_cast<uv_stream_t*>(&b.server), 16, [](uv_stream_t* s, int) {
    auto* bb = static_cast<raw_bench*>(s->data);
    uv_tcp_init(s->loop, &bb->accepted);
    uv_accept(s, reinterpret_cast<uv_stream_t*>(&bb->accepted));
    uv_read_start(reinterpret_cast<uv_stream_t*>(&bb->accepted), raw_alloc, raw_echo_read);
    if (bb->nodelay) uv_tcp_nodelay(&bb->accepted, 1);
  });
  sockaddr_storage bound;
  int len = sizeof bound;
  // The bind asked for port 0, so the real port has to be read back before the client can connect.
  uv_tcp_getsockname(&b.server, reinterpret_cast<sockaddr*>(&bound), &len);
  uv_tcp_init(&b.loop, &b.client);
  b.client.data = &b;
  b.connect.data = &b;
  uv_tcp_connect(&b.connect, &b.client, reinterpret_cast<sockaddr*>(&bound), [](uv_connect_t* c, int) {
    auto* bb = static_cast<raw_bench*>(c->data);
    bb->connected = true;
    if (bb->nodelay) uv_tcp_nodelay(&bb->client, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&bb->client), raw_alloc, raw_client_read);
  });
  while (!b.connected) uv_run(&b.loop, UV_RUN_NOWAIT);
  for (int i = 0; i < window; ++i)
    raw_send(reinterpret_cast<uv_stream_t*>(&b.client), b.payload.data(), b.payload.size());
  uint64_t target = 0;
  for (auto _ : state) {
    ++target;
    while (b.done < target) uv_run(&b.loop, UV_RUN_NOWAIT);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  for (uv_tcp_t* h : {&b.client, &b.accepted, &b.server}) uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
  // Runs until the close callbacks and cancelled writes are finished; uv_loop_close refuses a loop
  // that still has open handles.
  uv_run(&b.loop, UV_RUN_DEFAULT);
  uv_loop_close(&b.loop);
}

void BM_RawLibuvEcho(benchmark::State& state) { raw_echo(state, false); }
void BM_RawLibuvEchoNoDelay(benchmark::State& state) { raw_echo(state, true); }

}  // namespace

// The row with 0 pairs gives the bare cost of a heartbeat, to set against the 5000-pair rows.
BENCHMARK(BM_HeartbeatIdleConnections)->ArgNames({"pairs", "walk_all"})->Args({0, 0})->Args({5000, 0})->Args({5000, 1});
BENCHMARK(BM_DataConnectionEcho)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawLibuvEcho)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawLibuvEchoNoDelay)->Arg(64)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
