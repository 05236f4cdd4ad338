#include <algorithm>

#include "core/url.h"
#include "program/updater/updater.h"

namespace pelmoradin {

Error fetchRange(const std::string& url, uint64_t first, uint64_t length, uint64_t total,
                 const io::Writer& write) {
  if (length == 0 || first >= total || length > total - first) {
    return url::GetError(url, "faixa fora do conteúdo");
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
    return url::GetError(url, "o servidor não deu a faixa pedida (status " +
                                  std::to_string(response.status) + ")");
  }
  if (response.contentLength >= 0 && static_cast<uint64_t>(response.contentLength) != length) {
    return url::GetError(url, "a faixa pedida veio com outro tamanho");
  }
  uint64_t got = 0;
  std::string buffer(io::kChunk, '\0');
  for (;;) {
    Result<size_t> read = platform::HttpRead(response, buffer.data(), buffer.size());
    if (read.err) return read.err;
    if (read.value() == 0) break;
    if (read.value() > length - got) return url::GetError(url, "a faixa pedida passa do tamanho");
    got += read.value();
    if (Error err = write(std::string_view(buffer.data(), read.value()))) return err;
  }
  if (got != length) return url::GetError(url, "a faixa pedida veio incompleta");
  return {};
}

}  // namespace pelmoradin
