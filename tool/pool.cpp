#include "tool/pool.h"

namespace tool {

namespace {
// Made by a static initialiser, before main, as the expression language expects.
string_pool the_pool(36);
}  // namespace

string_pool& global_pool() { return the_pool; }

}  // namespace tool
