#include "updater/updater.h"
#include "utils/clock.h"

namespace pelmoradin {

// The update thread. Checking the update server comes with the manifest
// client; until then the thread only keeps its two-hour rhythm.
void CheckUpdate() {
  for (;;) clock::Sleep(clock::kCheckInterval);
}

}  // namespace pelmoradin
