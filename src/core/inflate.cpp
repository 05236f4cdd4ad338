// Only OS-independent code.
#include "core/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "core/io.h"

namespace pelmoradin::inflate {

struct Stream {
  z_stream z{};
  bool initialised = false;
  const char* prefix = "flate: ";
  std::vector<unsigned char> input;
  bool inputEnded = false;
  bool ended = false;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (initialised) inflateEnd(&z);
  }
};

Inflater::Inflater() = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

Error Begin(Inflater& inflater, Format format) {
  inflater.stream = std::make_unique<Stream>();
  Stream& s = *inflater.stream;
  s.prefix = format == Format::Gzip ? "gzip: " : "flate: ";
  // Negative window bits: raw deflate; 16 added: a gzip wrapper.
  const int windowBits = format == Format::Gzip ? 16 + MAX_WBITS : -MAX_WBITS;
  if (inflateInit2(&s.z, windowBits) != Z_OK) return Fail(std::string(s.prefix) + "out of memory");
  s.initialised = true;
  return {};
}

Result<size_t> Read(Inflater& inflater, const Pull& pull, char* buffer, size_t size) {
  Stream& s = *inflater.stream;
  for (;;) {
    if (s.ended || size == 0) return Result<size_t>::Ok(0);
    if (s.z.avail_in == 0 && !s.inputEnded) {
      s.input.resize(io::kChunk);
      Result<size_t> got = pull(reinterpret_cast<char*>(s.input.data()), s.input.size());
      if (got.err) return got;
      if (got.value() == 0) s.inputEnded = true;
      s.z.next_in = s.input.data();
      s.z.avail_in = static_cast<uInt>(got.value());
    }
    s.z.next_out = reinterpret_cast<unsigned char*>(buffer);
    s.z.avail_out = static_cast<uInt>(std::min(size, io::kChunk));
    const uInt before = s.z.avail_out;
    const int ret = ::inflate(&s.z, Z_NO_FLUSH);
    const size_t produced = before - s.z.avail_out;
    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
      return Result<size_t>::Failed(
          Fail(std::string(s.prefix) + (s.z.msg ? s.z.msg : "corrupt input")));
    }
    if (ret == Z_STREAM_END) s.ended = true;
    if (produced > 0) return Result<size_t>::Ok(produced);
    if (s.ended) return Result<size_t>::Ok(0);
    // No progress and no more input: the stream was cut short.
    if (s.z.avail_in == 0 && s.inputEnded) return Result<size_t>::Failed(Fail("unexpected EOF"));
  }
}

}  // namespace pelmoradin::inflate
