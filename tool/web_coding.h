// The content codings a web server sends: which files gain from them, and the brotli
// (libbrotli) and gzip (libdeflate) forms of bytes. Used by the packer's twins and by
// the server's own compression.
#pragma once

#include <cstdint>
#include <string_view>

#include "tool/array.h"
#include "tool/slice.h"

namespace tool {

// A name (its last extension, compared without case) of a type that compresses well:
// text, JavaScript, JSON, XML, SVG, WebAssembly, source maps, icons (.ico), and fonts
// other than WOFF and WOFF2 (already compressed inside).
bool compressible_name(std::string_view name);

// A coded form is worth keeping only when it is at least a tenth smaller.
inline bool coding_pays(uint64_t coded, uint64_t original) { return coded * 10 <= original * 9; }

// Brotli's best quality, for forms made once (at pack time).
constexpr int brotli_best = 11;

// The brotli stream of bytes at quality 0 to 11, replacing out; false (out empty) when
// the encoder fails or no memory could be had. Any number of threads may call it.
bool brotli_encode(slice<unsigned char> bytes, int quality, array<unsigned char>& out);

// The gzip member of bytes at libdeflate's best level (header time 0, so the same
// bytes give the same form), replacing out; false (out empty) on failure.
bool gzip_encode(slice<unsigned char> bytes, array<unsigned char>& out);

}  // namespace tool
