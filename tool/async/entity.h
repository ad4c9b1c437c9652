// Long-lived objects bound to one dispatcher's loop (connections and the like).
// An entity's life follows its count; the dispatcher's list only lets it find them.
// Everything here runs on the dispatcher's own thread.
#pragma once

#include <uv.h>

#include "tool/l2elem.h"
#include "tool/resource.h"

namespace tool::async {

class dispatch;
class entity;

// An entity's place among those its dispatcher's next sweep looks at.
struct sweep_mark : l2elem<sweep_mark> {
  entity* owner = nullptr;
};

class entity : public virtual resource, public l2elem<entity> {
 public:
  // How the dispatcher learns that an entity closed. One that tells calls tell_closed()
  // whenever is_closed() may have become true, and the sweep of a heartbeat looks at it
  // then only; while one that does not tell is listed, every heartbeat walks the whole
  // list, as the sweep cannot know when it closes.
  enum closing { untold, told };

  // Links the entity at the end of d's list and binds it to d's loop.
  explicit entity(dispatch* d, closing how = untold);
  ~entity() override;

  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  // Finished: may be deleted once nothing references it.
  virtual bool is_closed() const = 0;
  virtual bool is_referenced() const { return get_ref_count() > 0; }

  uv_loop_t* loop() const { return loop_; }
  dispatch* dispatcher() const { return static_cast<dispatch*>(loop_->data); }

 protected:
  // The last release: an active entity is stopped; a closed one outside any list is
  // deleted now, one still listed by the dispatcher's next sweep.
  void finalize() override;
  // Has the next sweep look at this entity (it checks is_closed() itself, so a call
  // too many costs nothing but the look). Does nothing outside the dispatcher's list.
  void tell_closed();

 private:
  friend class root_entity;
  friend class dispatch;
  entity() = default;  // the list head only
  uv_loop_t* loop_ = nullptr;
  sweep_mark mark_;
  bool counted_untold_ = false;  // among the dispatcher's listed entities that do not tell
};

// The head of a dispatcher's entity list; never deleted by the sweep.
class root_entity final : public entity {
 public:
  root_entity() = default;
  void stop() override {}
  bool is_active() const override { return false; }
  bool is_closed() const override { return true; }
};

}  // namespace tool::async
