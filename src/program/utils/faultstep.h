// Named steps where the crash tests stop the program, or where the race
// tests hold it for a moment.
// Only the programs that the tests drive act on them (see faultstep.cpp);
// in the release program every call does nothing.
#pragma once

#include <string_view>

namespace pelmoradin {

// In a test program started with PELMORADIN_FAULT_STEP equal to `step`, the
// process ends here at once, as if killed: no clean-up, nothing flushed.
void FaultStep(std::string_view step);

// In a test program started with PELMORADIN_PAUSE_STEP equal to `step`, the
// first arrival here waits until `until()` holds, for 10 s of real time at
// most: it widens the window between two steps that another thread could
// otherwise hit by luck only.
void PauseStep(std::string_view step, bool (*until)());

}  // namespace pelmoradin
