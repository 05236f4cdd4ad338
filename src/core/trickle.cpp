// Only OS-independent code.
#include "core/trickle.h"

namespace pelmoradin {

void TrickleStart(TrickleWatch& watch, std::chrono::nanoseconds now) {
  watch.total = 0;
  watch.samples.clear();
  watch.samples.emplace_back(now, 0);
}

bool TrickleAdd(TrickleWatch& watch, std::chrono::nanoseconds now, uint64_t bytes) {
  watch.total += bytes;
  const std::chrono::nanoseconds windowStart = now - watch.bound.window;
  // Keep the newest sample at or before the window's start: the count since
  // then is what arrived within the window (or a little longer, never less).
  while (watch.samples.size() > 1 && watch.samples[1].first <= windowStart) {
    watch.samples.pop_front();
  }
  const auto& [anchorTime, anchorTotal] = watch.samples.front();
  const bool windowPassed = anchorTime <= windowStart;
  if (windowPassed && watch.total - anchorTotal < watch.bound.minimum) return false;
  if (now - watch.samples.back().first >= watch.bound.window / 64) {
    watch.samples.emplace_back(now, watch.total);
  }
  return true;
}

}  // namespace pelmoradin
