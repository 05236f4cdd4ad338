// Transfer progress on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/progress.h"
#include "platform/platform.h"

namespace pelmoradin {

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
