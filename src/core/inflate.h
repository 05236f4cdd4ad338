// Decompression of deflate data through zlib: zip entries (raw deflate) and
// gzip-encoded HTTP bodies. Only OS-independent code.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/io.h"

namespace pelmoradin::inflate {

enum class Format {
  Raw,   // a zip entry's data: no header; errors read "flate: ..."
  Gzip,  // a Content-Encoding: gzip body; errors read "gzip: ..."
};

// Fills up to `size` bytes of compressed input; 0 once there is no more.
using Pull = io::Reader;

struct Stream;  // zlib's state and the input buffer, kept out of this header

struct Inflater {
  std::unique_ptr<Stream> stream;

  Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  ~Inflater();
};

Error Begin(Inflater& inflater, Format format);

// Up to `size` decompressed bytes; 0 and no error once the compressed
// stream has ended (bytes after its end are not pulled, nor taken as data).
// Input that ends before the stream does is "unexpected EOF"; damaged data
// is zlib's own message behind the format's prefix.
Result<size_t> Read(Inflater& inflater, const Pull& pull, char* buffer, size_t size);

}  // namespace pelmoradin::inflate
