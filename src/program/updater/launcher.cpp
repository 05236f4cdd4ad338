#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/faultstep.h"
#include "program/utils/utils.h"

namespace pelmoradin {

// The launcher files are replaced by a rename, so each holds either the old
// launcher or the whole new one, never a partial file that would be started
// after a crash or a full disk.
Error installLauncher(platform::File& temporary, const std::string& destination) {
  // A read-only file cannot be renamed over; it would be deletable.
  Ignore(platform::Chmod(destination, platform::kExecutableMode),
         "a read-only destination only makes the rename below fail");
  if (Error err = platform::RenameOpen(temporary, destination)) {
    const std::string leftover = temporary.name;
    Ignore(platform::Close(temporary), "the copy is deleted next");
    Ignore(platform::RemoveFile(leftover), "a leftover copy is cleared by the next run");
    return err;
  }
  Ignore(platform::Close(temporary), "the launcher is in place and flushed");
  Ignore(platform::Chmod(destination, platform::kExecutableMode),
         "the launcher is in place; its attribute is cosmetic");
  return {};
}

// Every step may fail without harm: a launcher that cannot overwrite the
// old file keeps running, and the next launcher update writes that file
// directly. The launcher that started this one has just ended, but Windows
// keeps its image mapped for a moment, so the replacement is tried again for
// a few seconds before giving up.
void ReplaceWithThisLauncher(const std::string& path) {
  const std::string temporary = path + ".updater_tmp";
  if (Error err = CopyFile(programName, temporary)) {
    Ignore(platform::RemoveFile(temporary), "a leftover copy is cleared at the next start");
    return;
  }
  FaultStep("handover-copy");
  const bool replaced = clock::PollUntil(
      [&] {
        Ignore(platform::Chmod(path, platform::kExecutableMode),
               "a read-only target only makes the rename fail");
        return !platform::Rename(temporary, path);
      },
      clock::kReplaceWait);
  if (!replaced) {
    Ignore(platform::RemoveFile(temporary), "a leftover copy is cleared at the next start");
    return;
  }
  Ignore(platform::Chmod(path, platform::kExecutableMode),
         "the launcher is in place; its attribute is cosmetic");
}

}  // namespace pelmoradin
