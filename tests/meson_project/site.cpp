// The accessor: the only source that includes the generated archive text.
#include "site.h"

namespace {
#include "site.inc"
}

tool::slice<unsigned char> site() { return tool::slice<unsigned char>(treebake_archive, sizeof treebake_archive); }
