// Only OS-independent code.
#include "core/ntfscase.h"

#include <algorithm>

#include "core/utf8.h"

namespace pelmoradin::ntfs {
namespace {

void PutUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    // Only units of the BMP come here, never a surrogate.
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

char16_t UpCase(char16_t unit) {
  const UpCaseRun* end = kUpCaseRuns + kUpCaseRunCount;
  // The last run that starts at or before the unit.
  const UpCaseRun* run = std::upper_bound(
      kUpCaseRuns, end, unit, [](char16_t u, const UpCaseRun& r) { return u < r.first; });
  if (run == kUpCaseRuns) return unit;
  --run;
  if (unit > run->last || (unit - run->first) % run->step != 0) return unit;
  return static_cast<char16_t>(unit + run->delta);
}

std::string UpCaseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const utf8::Rune r = utf8::Decode(name, i);
    if (r.valid && r.code <= 0xFFFF) {
      PutUtf8(out, UpCase(static_cast<char16_t>(r.code)));
    } else {
      out.append(name.substr(i, r.length));
    }
    i += r.length;
  }
  return out;
}

}  // namespace pelmoradin::ntfs
