// libFuzzer target: any bytes as a signature file (version.json.sig).
// Beyond "no crash", the reader accepts one spelling only: a file it
// accepts is exactly what the writer makes of the entries it read. So no
// two different files mean the same signatures, and nothing the reader
// skipped over (a blank, a case, a trailing byte) was in an accepted file.
// A failed property aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  Result<std::vector<signature::Entry>> entries = signature::Parse(file);
  if (!entries.err) {
    if (entries.value().empty() || entries.value().size() > signature::kMaxEntries) std::abort();
    if (signature::Format(entries.value()) != file) std::abort();
  }
  return 0;
}
