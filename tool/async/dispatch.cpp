#include "tool/async/dispatch.h"

#include <signal.h>

#include <cstdlib>

namespace tool::async {

namespace {

// Each thread's current dispatcher; the key holds one reference.
struct current_key {
  uv_key_t key;
  current_key() {
    if (uv_key_create(&key) != 0) abort();
  }
  ~current_key() { uv_key_delete(&key); }
};
current_key the_key;

}  // namespace

// A write to a peer that hung up must fail with EPIPE, not end the process; a handler
// the host installed is left alone.
static void ignore_broken_pipes() {
  struct sigaction current;
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

dispatch::dispatch() : entity_list(nullptr) {
  ignore_broken_pipes();
  uv_mutex_init_recursive(&queue_lock);
  uv_loop_init(&event_loop);
  event_loop.data = this;
  // Their callbacks do nothing: ending the loop's wait is all they are for.
  uv_async_init(&event_loop, &wake, [](uv_async_t*) {});
  uv_unref(reinterpret_cast<uv_handle_t*>(&wake));
  uv_timer_init(&event_loop, &wait_timer);
  entity_list = new async::root_entity();
}

dispatch::~dispatch() {
  // A lookup still running on the thread pool would report to a loop that is gone.
  while (pending_lookups > 0) uv_run(&event_loop, UV_RUN_ONCE);
  uv_close(reinterpret_cast<uv_handle_t*>(&wake), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&wait_timer), nullptr);
  uv_run(&event_loop, UV_RUN_NOWAIT);
  delete_closed_entities();
  // Closes the loop's own descriptors once the handles that were closing are gone; a
  // handle still open belongs to an entity someone holds, and the loop stays for it.
  if (uv_loop_close(&event_loop) == UV_EBUSY) {
    uv_run(&event_loop, UV_RUN_NOWAIT);
    delete_closed_entities();
    uv_loop_close(&event_loop);
  }
  // Those left are open and held; they outlive the list, and must not reach back into it.
  while (entity_list->next() != entity_list) entity_list->next()->unlink();
  while (sweep_marks.in_list()) sweep_marks.next()->unlink();
  delete entity_list;
  posted.clear();
  uv_mutex_destroy(&queue_lock);
}

dispatch* dispatch::current(bool create) {
  auto* d = static_cast<dispatch*>(uv_key_get(&the_key.key));
  if (!d && create) {
    d = new dispatch();
    d->add_ref();
    uv_key_set(&the_key.key, d);
  }
  return d;
}

void dispatch::shutdown_current() {
  dispatch* d = current(false);
  if (!d) return;
  d->stop();
  uv_key_set(&the_key.key, nullptr);
  d->release();
}

bool dispatch::heartbit_current() {
  dispatch* d = current(false);
  return d ? d->heartbeat() : false;
}

void dispatch::exec(std::function<void()>&& f, bool wait) {
  handle<func_block> block(new func_block(std::move(f)));
  uv_sem_t sem;
  if (wait) {
    uv_sem_init(&sem, 0);
    block->done = &sem;
  }
  uv_mutex_lock(&queue_lock);
  // The queue's is the only share: what the call holds is let go of on the
  // dispatcher's thread, after it ran, never here.
  posted.push(std::move(block));
  uv_mutex_unlock(&queue_lock);
  uv_async_send(&wake);
  start_timer();
  if (wait) {
    uv_sem_wait(&sem);
    uv_sem_destroy(&sem);
  }
}

bool dispatch::heartbeat() {
  uv_mutex_lock(&queue_lock);
  array<handle<func_block>> taken = std::move(posted);
  uv_mutex_unlock(&queue_lock);

  uint64_t n = taken.length(), i = 0;
  try {
    for (; i < n; ++i) {
      func_block* b = taken.elements()[i].ptr();
      b->func();
      if (b->done) uv_sem_post(b->done);
    }
  } catch (...) {
    if (uv_sem_t* done = taken.elements()[i]->done) uv_sem_post(done);
    uv_mutex_lock(&queue_lock);
    array<handle<func_block>> later = std::move(posted);
    for (uint64_t j = i + 1; j < n; ++j) posted.push(std::move(taken.elements()[j]));
    for (handle<func_block>& b : later) posted.push(std::move(b));
    uv_mutex_unlock(&queue_lock);
    throw;
  }
  for (int runs = 0; runs < 16; ++runs)
    if (!uv_run(&event_loop, UV_RUN_NOWAIT)) break;
  if (untold_entities > 0) delete_closed_entities();
  else sweep_told();
  taken.clear();
  return is_alive();
}

bool dispatch::run_for(int timeout_ms) {
  uv_mutex_lock(&queue_lock);
  bool waiting = !posted.empty();
  uv_mutex_unlock(&queue_lock);
  if (!waiting) {
    // The timer keeps the loop waiting when nothing else would, and ends the wait.
    uv_timer_start(&wait_timer, [](uv_timer_t*) {}, uint64_t(timeout_ms > 0 ? timeout_ms : 0), 0);
    uv_run(&event_loop, UV_RUN_ONCE);
    uv_timer_stop(&wait_timer);
  }
  return heartbeat();
}

bool dispatch::run_once() {
  bool alive = heartbeat();
  if (alive) start_timer();
  return alive;
}

bool dispatch::is_alive() {
  if (uv_loop_alive(&event_loop)) return true;
  uv_mutex_lock(&queue_lock);
  bool waiting = !posted.empty();
  uv_mutex_unlock(&queue_lock);
  return waiting;
}

void dispatch::stop() {
  heartbeat();
  stop_timer();
  each([](entity* e) { e->stop(); });
  heartbeat();
  delete_closed_entities();
}

void dispatch::each(const std::function<void(entity*)>& f) {
  for (entity* e = entity_list->next(); e != entity_list;) {
    entity* next = e->next();
    f(e);
    e = next;
  }
}

void dispatch::sweep_one(entity* e) {
  if (!e->is_referenced()) {
    delete e;
    return;
  }
  e->mark_.unlink();
  e->unlink();
  if (e->counted_untold_) {
    e->counted_untold_ = false;
    --untold_entities;
  }
}

void dispatch::sweep_told() {
  // One at a time from the front: a deletion may tell of others, or delete them.
  while (sweep_marks.in_list()) {
    sweep_mark* m = sweep_marks.next();
    m->unlink();
    entity* e = m->owner;
    if (e->in_list() && e->is_closed()) sweep_one(e);
  }
}

void dispatch::delete_closed_entities() {
  while (sweep_marks.in_list()) sweep_marks.next()->unlink();  // all are looked at now
  for (entity* e = entity_list->next(); e != entity_list;) {
    entity* next = e->next();
    if (e->is_closed()) sweep_one(e);
    e = next;
  }
}

}  // namespace tool::async
