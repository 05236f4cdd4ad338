// Only OS-independent code.
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/progress.h"

#include "core/logline.h"

namespace pelmoradin {
namespace {

// Float to integer toward zero, saturating where the integer cannot hold it
// (a huge transfer with an unknown total) instead of overflowing.
int64_t TruncateToInt(float value) {
  constexpr float kLimit = 9.2e18f;
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

std::string ProgressLine(int64_t progress, int64_t total, std::string_view destinationName) {
  const int64_t percent =
      total == 0 ? 100
                 : TruncateToInt(static_cast<float>(progress) / static_cast<float>(total) * 100.0f);
  const int64_t megabytes = total / 1'000'000;
  char numbers[96];
  std::string line = "\rTransferindo para ";
  // The name holds the home directory and the manifest's item name.
  line.append(EscapeOutside(destinationName));
  std::snprintf(numbers, sizeof numbers, ": %3lld%% de 100%% (total de %lld MB)",
                static_cast<long long>(percent), static_cast<long long>(megabytes));
  line += numbers;
  return line;
}

}  // namespace pelmoradin
