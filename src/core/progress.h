// The transfer progress line. Only OS-independent code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmoradin {

// "\rTransferindo para NAME: PPP% de 100% (total de M MB)", no line end.
//   - NAME is escaped as outside text (EscapeOutside);
//   - the percentage is progress/total in 32-bit floating point, times 100,
//     truncated toward zero: negative while the total is unknown (-1);
//   - a total of 0 has no fraction at all; it shows 100, since the whole of
//     what was announced has arrived;
//   - megabytes are decimal: total / 1,000,000, truncated (0 for -1).
std::string ProgressLine(int64_t progress, int64_t total, std::string_view destinationName);

}  // namespace pelmoradin
