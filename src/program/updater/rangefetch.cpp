// One range of an item's content, for the updates that fetch only what the
// installed files lack (blockfetch.cpp). The errors are never shown: each
// one sends the item to the whole download.
#include "core/url.h"
#include "program/updater/updater.h"

namespace pelmoradin {

Error fetchRange(const std::string& url, uint64_t first, uint64_t length, uint64_t total,
                 const io::Writer& write) {
  if (length == 0 || first >= total || length > total - first) {
    return url::GetError(url, "a range outside the content");
  }
  Result<platform::HttpResponse> answer = platform::HttpGetRange(url, first, length);
  if (answer.err) return answer.err;
  platform::HttpResponse& response = answer.value();
  // Anything but the very bytes asked for, as they are stored, is refused:
  // a server without ranges answers 200 with the whole content, and a gzip
  // body counts other bytes than the ranges of the content.
  const std::string expected = "bytes " + std::to_string(first) + "-" +
                               std::to_string(first + length - 1) + "/" + std::to_string(total);
  if (response.status != 206 || response.gzip || response.contentRange != expected) {
    return url::GetError(url, "not the range asked for (status " +
                                  std::to_string(response.status) + ")");
  }
  uint64_t got = 0;
  std::string buffer(io::kChunk, '\0');
  for (;;) {
    Result<size_t> read = platform::HttpRead(response, buffer.data(), buffer.size());
    if (read.err) return read.err;
    if (read.value() == 0) break;
    if (read.value() > length - got) return url::GetError(url, "the range runs past its length");
    got += read.value();
    if (Error err = write(std::string_view(buffer.data(), read.value()))) return err;
  }
  if (got != length) return url::GetError(url, "the range ended short");
  return {};
}

}  // namespace pelmoradin
