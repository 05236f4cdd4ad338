// libFuzzer target: any bytes as a zip archive. Every entry is read to its
// end through the same code that extraction uses, and its extraction path is
// computed; nothing is written anywhere.
// Beyond "no crash": an entry that is accepted always lies strictly under
// the destination: the path starts with the destination and a backslash,
// and no element after it is empty, "." or "..". A failed property aborts,
// which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../core/zip_builder.h"
#include "core/zip.h"

namespace {

void checkContained(std::string_view destination, const std::string& name) {
  using namespace pelmoradin;
  Result<std::string> fpath = zip::ExtractionPath(destination, name);
  if (fpath.err) return;
  const std::string prefix = std::string(destination) + "\\";
  const std::string& p = fpath.value();
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) std::abort();
  if (p.find('/') != std::string::npos || p.find(':', 2) != std::string::npos) std::abort();
  size_t start = prefix.size();
  for (;;) {
    const size_t end = std::min(p.find('\\', start), p.size());
    const std::string_view element(p.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") std::abort();
    if (end == p.size()) break;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const zip::ReadAt readAt = testing_helpers::MemoryReader(bytes);
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, bytes.size());
  if (entries.err) return 0;
  char buffer[4096];
  for (const zip::Entry& entry : entries.value()) {
    checkContained("C:\\home\\lib", entry.name);
    checkContained("C:\\home\\lib.updater_new", entry.name);
    zip::ModeOf(entry);
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    if (reader.err) continue;
    // Bounded: a declared size can be huge, the output never exceeds it.
    for (int i = 0; i < 4096; ++i) {
      Result<size_t> n = zip::ReadEntry(reader.value(), buffer, sizeof buffer);
      if (n.err || n.value() == 0) break;
    }
  }
  return 0;
}
