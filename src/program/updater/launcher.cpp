#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/faultstep.h"
#include "program/utils/utils.h"

namespace pelmoradin {

// The launcher files are replaced by a rename, so each holds either the old
// launcher or the whole new one, never a partial file that would be started
// after a crash or a full disk.
Error installLauncher(const std::string& temporary, const std::string& destination) {
  // A read-only file cannot be renamed over; it would be deletable.
  platform::Chmod(destination, platform::kExecutableMode);
  if (Error err = platform::Rename(temporary, destination)) {
    platform::RemoveFile(temporary);
    return err;
  }
  platform::Chmod(destination, platform::kExecutableMode);
  return {};
}

// Every step may fail without harm: a launcher that cannot overwrite the
// old file keeps running, and the next launcher update writes that file
// directly. The launcher that started this one has just ended, but Windows
// keeps its image mapped for a moment, so the replacement is tried again for
// a few seconds before giving up.
void UpdateLauncher(const std::string& path) {
  const std::string temporary = path + ".updater_tmp";
  if (Error err = CopyFile(programName, temporary)) {
    platform::RemoveFile(temporary);
    return;
  }
  FaultStep("handover-copy");
  const bool replaced = clock::PollUntil(
      [&] {
        platform::Chmod(path, platform::kExecutableMode);  // read-only blocks a rename
        return !platform::Rename(temporary, path);
      },
      clock::kReplaceWait);
  if (!replaced) {
    platform::RemoveFile(temporary);
    return;
  }
  platform::Chmod(path, platform::kExecutableMode);
}

}  // namespace pelmoradin
