// The floor under a transfer's rate. Only OS-independent code.
//
// A server that stays silent is bounded by the client's receive timeout,
// but one that drips a byte now and then never is: it could hold the update
// thread (and so the stopped application) for ever. The watch gives up when
// fewer than `minimum` bytes arrived within the last `window`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace pelmoradin {

struct TrickleBound {
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  uint64_t minimum = 1024;
};

struct TrickleWatch {
  TrickleBound bound;
  uint64_t total = 0;
  // (time, total so far), oldest first; one sample per 1/64 of the window at
  // most, so memory stays small however fast the bytes come.
  std::deque<std::pair<std::chrono::nanoseconds, uint64_t>> samples;
};

// Starts watching at `now`, with nothing received yet.
void TrickleStart(TrickleWatch& watch, std::chrono::nanoseconds now);

// Records `bytes` more at `now`. False once a whole window has passed in
// which fewer than the minimum arrived.
bool TrickleAdd(TrickleWatch& watch, std::chrono::nanoseconds now, uint64_t bytes);

}  // namespace pelmoradin
