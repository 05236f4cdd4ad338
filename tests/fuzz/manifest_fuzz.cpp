// libFuzzer target: any bytes as a manifest body, and as a VERSION file.
// Beyond "no crash", a number that is accepted prints back to itself:
//   - a VERSION content accepted as v holds the decimal digits of v, and
//     the text v prints as parses back to v (also with surrounding blanks);
//   - a manifest accepted with version v decodes again, from the JSON we
//     would write for it, to the same v.
// A failed property aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/manifest.h"

namespace {

void checkPrintsBack(int64_t v) {
  const std::string printed = std::to_string(v);
  pelmoradin::Result<int64_t> again = pelmoradin::ParseVersion(printed);
  if (again.err || again.value() != v) std::abort();
  again = pelmoradin::ParseVersion(" \t" + printed + "\r\n");
  if (again.err || again.value() != v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Result<newVersion> manifest = DecodeManifest(body);
  if (!manifest.err) {
    checkPrintsBack(manifest.value().Version);
    const std::string json = "{\"version\":" + std::to_string(manifest.value().Version) + "}";
    Result<newVersion> again = DecodeManifest(json);
    if (again.err || again.value().Version != manifest.value().Version) std::abort();
  }

  Result<int64_t> version = ParseVersion(body);
  if (!version.err) {
    checkPrintsBack(version.value());
    // The digits without sign and leading zeros are in the text as given.
    std::string digits = std::to_string(version.value());
    if (digits[0] == '-') digits.erase(0, 1);
    if (body.find(digits) == std::string_view::npos) std::abort();
  }
  return 0;
}
