// libFuzzer target: any bytes as a block index and as a folder index. Both
// arrive from the update server, authenticated by the manifest's hash, but
// a publisher's mistake must not crash a desktop either. Beyond "no crash",
// each reader accepts one spelling only: an index it accepts is exactly
// what the writer makes of what it read.
// A failed property aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/blockindex.h"
#include "core/folderindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  Result<blockindex::Index> blocks = blockindex::Decode(file);
  if (!blocks.err && blockindex::Encode(blocks.value()) != file) std::abort();
  Result<folderindex::Index> folder = folderindex::Decode(file);
  if (!folder.err) {
    if (folder.value().entries.size() > folderindex::kMaxEntries) std::abort();
    Result<std::string> again = folderindex::Encode(folder.value());
    if (again.err || again.value() != file) std::abort();
  }
  return 0;
}
