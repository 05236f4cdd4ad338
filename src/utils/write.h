// Transfer progress on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace pelmoradin {

// "\rTransferindo para NAME: PPP% de 100% (total de M MB)", no line end.
//   - the percentage is progress/total in 32-bit floating point, times 100,
//     truncated toward zero: negative while the total is unknown (-1);
//   - a total of 0 has no fraction at all; it shows 100, since the whole of
//     what was announced has arrived;
//   - megabytes are decimal: total / 1,000,000, truncated (0 for -1).
// Only OS-independent code.
std::string ProgressLine(int64_t progress, int64_t total, std::string_view destinationName);

// Passes bytes on to `Writer` and prints a progress line for each chunk.
struct WriteProgress {
  platform::File* Writer = nullptr;
  int64_t Total = -1;  // -1 when the length was not given
  int64_t progress = 0;
  std::string DestinationName;

  // Counts the whole chunk before writing, whatever the sink then accepts.
  Result<size_t> Write(std::string_view chunk);
  void onProgress() const;
  // Ends the progress display with a line end.
  void Finish() const;
};

}  // namespace pelmoradin
