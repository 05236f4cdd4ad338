// The program's one clock. Every wait goes through Sleep, so that
//   - the release build waits the exact intervals;
//   - a test build divides them (PELMORADIN_TIME_DIVISOR) and runs the real
//     program with short pauses;
//   - unit tests switch to virtual time and never sleep at all.
#pragma once

#include <chrono>

namespace pelmoradin::clock {

using namespace std::chrono_literals;

// The fixed intervals, as the release build waits them.
inline constexpr std::chrono::nanoseconds kStartupPause = 5s;
inline constexpr std::chrono::nanoseconds kLaunchPause = 10s;
inline constexpr std::chrono::nanoseconds kRetryPause = 30s;
inline constexpr std::chrono::nanoseconds kCheckInterval = 2h;

// Waits `interval` divided by the build's divisor.
void Sleep(std::chrono::nanoseconds interval);

// The divisor this executable was built with (1 in a release build).
long long Divisor();

// Tests: from now on Sleep returns at once and only adds to Slept().
void UseVirtualTime();
std::chrono::nanoseconds Slept();

}  // namespace pelmoradin::clock
