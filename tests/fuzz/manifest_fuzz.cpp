// libFuzzer target: any bytes as a manifest body, and as a VERSION file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  pelmoradin::DecodeManifest(body);
  pelmoradin::ParseVersion(body);
  return 0;
}
