// Compiled into each program on its own, like clock.cpp: the programs that
// the crash tests drive are built with PELMORADIN_FAULT_STEPS=1, the release
// program with 0, which leaves the steps empty.
#include "program/utils/faultstep.h"

#include <atomic>
#include <chrono>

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

void PauseStep(std::string_view step, bool (*until)()) {
  using namespace std::chrono_literals;
  static std::atomic<bool> paused{false};
  if (platform::Getenv("PELMORADIN_PAUSE_STEP") != step || paused.exchange(true)) return;
  // Real time: the test programs divide their own clock's intervals.
  for (int i = 0; i < 100 && !until(); ++i) platform::SleepFor(100ms);
}
#else
void FaultStep(std::string_view) {}
void PauseStep(std::string_view, bool (*)()) {}
#endif

}  // namespace pelmoradin
