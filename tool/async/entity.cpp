#include "tool/async/entity.h"

#include "tool/async/dispatch.h"

namespace tool::async {

entity::entity(dispatch* d) : loop_(d->loop()) { link_before(d->root_entity()); }

void entity::finalize() {
  if (is_active()) stop();
  if (!is_closed()) return;
  if (!in_list()) delete this;
}

}  // namespace tool::async
