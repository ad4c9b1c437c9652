// A second source including the same header: it must see the same bytes.
#include "site.h"

const unsigned char* site_seen_elsewhere() { return site().start; }
