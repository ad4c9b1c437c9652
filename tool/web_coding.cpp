#include "tool/web_coding.h"

#include <brotli/encode.h>
#include <libdeflate.h>

#include "tool/media_type.h"

namespace tool {

bool compressible_name(std::string_view name) {
  const std::string_view type = media_type_of(name);
  if (is_text_media_type(type)) return true;  // text/*, JavaScript, JSON, XML, SVG (+xml)
  // Icons too: a favicon holds uncompressed bitmaps, and every page asks for one.
  if (type == "application/wasm" || type == "font/ttf" || type == "font/otf" || type == "font/collection" ||
      type == "application/vnd.ms-fontobject" || type == "image/vnd.microsoft.icon" || type == "image/x-icon")
    return true;
  // Source maps are JSON, whatever the type table says of ".map".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  const std::string_view ext = name.substr(dot + 1);
  return (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'p';
}

namespace {

// Forms are kept for long (in an archive being built, in a server's memory): copied
// into blocks of their own size, not left in the encoder's worst-case bound.
bool keep_exact(const array<unsigned char>& room, size_t size, array<unsigned char>& out) {
  if (size == 0) return false;
  out.append(room.elements(), size);
  if (out.length() == size) return true;
  out.clear();
  return false;
}

}  // namespace

bool brotli_encode(slice<unsigned char> bytes, int quality, array<unsigned char>& out) {
  out.clear();
  size_t size = BrotliEncoderMaxCompressedSize(size_t(bytes.length));
  array<unsigned char> room;
  room.resize(size);
  if (size == 0 || room.length() != size) return false;  // past what the encoder can bound
  // The largest window browsers decode: better for files past the default 4 MiB.
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, size_t(bytes.length),
                             bytes.start, &size, room.elements()))
    return false;
  return keep_exact(room, size, out);
}

bool gzip_encode(slice<unsigned char> bytes, array<unsigned char>& out) {
  out.clear();
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  if (!c) return false;
  const size_t bound = libdeflate_gzip_compress_bound(c, size_t(bytes.length));
  array<unsigned char> room;
  room.resize(bound);
  const size_t size = room.length() == bound
                          ? libdeflate_gzip_compress(c, bytes.start, size_t(bytes.length), room.elements(), bound)
                          : 0;
  libdeflate_free_compressor(c);
  return keep_exact(room, size, out);
}

}  // namespace tool
