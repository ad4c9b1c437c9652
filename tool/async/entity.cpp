#include "tool/async/entity.h"

#include "tool/async/dispatch.h"

namespace tool::async {

entity::entity(dispatch* d, closing how) : loop_(d->loop()) {
  mark_.owner = this;
  link_before(d->root_entity());
  if (how == untold) {
    counted_untold_ = true;
    ++d->untold_entities;
  }
}

entity::~entity() {
  // Only a listed entity's dispatcher is sure to be alive: it unlinks all at its end.
  if (counted_untold_ && in_list()) --dispatcher()->untold_entities;
}

void entity::finalize() {
  if (is_active()) stop();
  if (!is_closed()) return;
  if (!in_list()) delete this;
  else tell_closed();
}

void entity::tell_closed() {
  if (in_list() && !mark_.in_list()) mark_.link_before(&dispatcher()->sweep_marks);
}

}  // namespace tool::async
