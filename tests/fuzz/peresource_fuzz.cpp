// libFuzzer target: any bytes as a program whose build record the release
// tool reads (core/peresource.h). Beyond "no crash", a resource found is a
// run of the image's own bytes: the reader never hands back bytes from
// outside what it was given. A failed property aborts, which libFuzzer
// reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/peresource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  Result<std::string> found = peresource::Find(image, peresource::kTypeRcdata, 1);
  if (!found.err && image.find(found.value()) == std::string_view::npos) std::abort();
  return 0;
}
