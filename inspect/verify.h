// Checks an archive block against every rule of its form, the narrow "VRx\0" and the
// wide "VRw\0" alike, reading the bytes directly rather than through tool::vrx, so
// that a damaged block is described instead of being served around.
#pragma once

#include "tool/ustring.h"

#include "tool/slice.h"

namespace inspect {

enum class check_depth {
  tables,    // magic, sizes, links, the shape and order of the tree, entry spans
  contents,  // and every compressed entry decompresses to its recorded size
};

// Empty when the block keeps every rule; otherwise a message naming the first rule
// broken, such as "entry 3 (css/site.css): stored bytes 96..900 run past the end".
// Memory stays within a small multiple of the block's size, whatever the names; throws
// std::bad_alloc when even that, or a buffer to decompress an entry into, cannot be had.
tool::string verify(tool::slice<unsigned char> block, check_depth depth);

}  // namespace inspect
