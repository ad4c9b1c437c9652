// LZF compression through liblzf, under the library's own names.
#pragma once

namespace tool {

// Returns the compressed length, or 0 when the result does not fit in out_len bytes.
unsigned lzf_compress(const void* in, unsigned in_len, void* out, unsigned out_len);
// Returns the decompressed length, or 0 when the stream is damaged or needs more than
// out_len bytes.
unsigned lzf_decompress(const void* in, unsigned in_len, void* out, unsigned out_len);

}  // namespace tool
