// libFuzzer target: any bytes as a zip archive. Every entry is read to its
// end through the same code that extraction uses, and its extraction path is
// computed; nothing is written anywhere.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const zip::ReadAt readAt = [&bytes](uint64_t offset, char* buffer, size_t n) {
    if (offset >= bytes.size()) return Result<size_t>::Ok(0);
    const size_t k = std::min<size_t>(n, bytes.size() - offset);
    bytes.copy(buffer, k, static_cast<size_t>(offset));
    return Result<size_t>::Ok(k);
  };
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, bytes.size());
  if (entries.err) return 0;
  char buffer[4096];
  for (const zip::Entry& entry : entries.value) {
    zip::ExtractionPath("C:\\home\\lib", entry.name);
    zip::ModeOf(entry);
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    if (reader.err) continue;
    // Bounded: a declared size can be huge, the output never exceeds it.
    for (int i = 0; i < 4096; ++i) {
      Result<size_t> n = zip::ReadEntry(reader.value, buffer, sizeof buffer);
      if (n.err || n.value == 0) break;
    }
  }
  return 0;
}
