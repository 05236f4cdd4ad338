// Named steps of an update run where the crash tests stop the program.
// Only the programs that the tests drive act on them (see faultstep.cpp);
// in the release program every call does nothing.
#pragma once

#include <string_view>

namespace pelmoradin {

// In a test program started with PELMORADIN_FAULT_STEP equal to `step`, the
// process ends here at once, as if killed: no clean-up, nothing flushed.
void FaultStep(std::string_view step);

}  // namespace pelmoradin
