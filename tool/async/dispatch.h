// The per-thread event dispatcher: a libuv loop run in non-blocking steps, work posted
// from any thread, and the list of the entities bound to the loop.
//
// Threads: exec() may be called from any thread. Everything else (heartbeats, entity
// creation and deletion, every entity callback) belongs to the dispatcher's own thread,
// the one whose current() returned it.
#pragma once

#include <uv.h>

#include <functional>

#include "tool/array.h"
#include "tool/async/entity.h"
#include "tool/resource.h"

namespace tool::async {

// One posted call; the semaphore, when there is one, is posted after the call ran.
class func_block : public resource {
 public:
  explicit func_block(std::function<void()>&& f) : func(std::move(f)) {}
  std::function<void()> func;
  uv_sem_t* done = nullptr;
};

class dispatch : public resource {
 public:
  dispatch();
  ~dispatch() override;
  dispatch(const dispatch&) = delete;
  dispatch& operator=(const dispatch&) = delete;

  // The calling thread's dispatcher. With create, one is made when there is none and
  // the thread keeps a reference to it until shutdown_current(), which a thread calls
  // before it ends.
  static dispatch* current(bool create);
  static void shutdown_current();
  // One heartbeat of the calling thread's dispatcher; false when it has none.
  static bool heartbit_current();

  // Posts f to run on the dispatcher's thread at a later heartbeat, in posting order;
  // f, and what it holds, is destroyed there too. With wait, blocks until it ran; never
  // wait on the dispatcher's own thread. The caller keeps the dispatcher alive meanwhile
  // (a reference to it: its destructor closes what exec wakes).
  void exec(std::function<void()>&& f, bool wait);

  // Runs the posted calls, then the loop at most 16 times without blocking, then
  // sweeps: closed entities nothing references are deleted, closed ones still
  // referenced are unlinked (their last release deletes them). The sweep looks at the
  // entities that told they closed, or at all while one that does not tell is listed.
  // True while work remains. A call that throws (an empty function throws
  // std::bad_function_call) ends the heartbeat with its exception; a caller waiting for
  // it is released, and the calls after it run at the next heartbeat.
  bool heartbeat();
  // For a host that gives the dispatcher a thread of its own: blocks until a callback is
  // due (input, a completed write, a connection, a lookup, work posted with exec) or
  // timeout_ms have passed, runs those callbacks, then does a heartbeat and returns its
  // result.
  bool run_for(int timeout_ms);
  bool run_once();
  bool is_alive();
  void start() { start_timer(); }
  // Stops every entity in list order and sweeps those that closed.
  void stop();
  void each(const std::function<void(entity*)>& f);
  // The sweep over the whole list, whatever the entities told.
  void delete_closed_entities();
  async::root_entity* root_entity() { return entity_list; }
  uv_loop_t* loop() { return &event_loop; }

  // Hooks through which a host would schedule heartbeats; this library's do nothing.
  void start_timer() {}
  void stop_timer() {}

 private:
  friend class pipe_connection;
  friend class entity;
  // Deletes or unlinks e, a listed entity that is closed.
  void sweep_one(entity* e);
  void sweep_told();
  int pending_lookups = 0;  // name lookups on libuv's thread pool, which report to the loop
  // Where the loop's connections read to (those without room of their own): one for
  // all, since each read is handled before the next begins.
  array<unsigned char> read_buffer;
  uv_loop_t event_loop;
  uv_async_t wake;        // exec wakes a run_for; unreferenced, so is_alive ignores it
  uv_timer_t wait_timer;  // ends a run_for; active only during one
  uv_mutex_t queue_lock;
  array<handle<func_block>> posted;
  async::root_entity* entity_list;
  sweep_mark sweep_marks;    // the entities that told they closed since the last sweep
  int untold_entities = 0;   // listed entities that do not tell
};

}  // namespace tool::async
