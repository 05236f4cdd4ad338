// Compiled into each program on its own, like clock.cpp: the programs that
// the crash tests drive are built with PELMORADIN_FAULT_STEPS=1, the release
// program with 0, which leaves the steps empty.
#include "program/utils/faultstep.h"

#include "platform/platform.h"

#ifndef PELMORADIN_FAULT_STEPS
#define PELMORADIN_FAULT_STEPS 0
#endif

namespace pelmoradin {

#if PELMORADIN_FAULT_STEPS
void FaultStep(std::string_view step) {
  // Read at every step: the steps are few, and a test sets the variable
  // only for the one launcher it means to stop.
  if (platform::Getenv("PELMORADIN_FAULT_STEP") == step) platform::KillSelf();
}
#else
void FaultStep(std::string_view) {}
#endif

}  // namespace pelmoradin
