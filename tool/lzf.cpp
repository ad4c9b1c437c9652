/*
 * Forwards to liblzf, answering null pointers and zero lengths with 0 itself.
 */
#include "tool/lzf.h"

#include <lzf.h>

namespace tool {

unsigned lzf_compress(const void* in, unsigned in_len, void* out, unsigned out_len) {
  if (!in || !out || !in_len || !out_len) return 0;
  // Without the leading :: this would call itself.
  return ::lzf_compress(in, in_len, out, out_len);
}

unsigned lzf_decompress(const void* in, unsigned in_len, void* out, unsigned out_len) {
  if (!in || !out || !in_len || !out_len) return 0;
  return ::lzf_decompress(in, in_len, out, out_len);
}

}  // namespace tool
