#include "updater/updater.h"
#include "utils/utils.h"

namespace pelmoradin {

// Every step may fail without harm: a launcher that cannot overwrite the
// old file (still locked by the process that is ending) keeps running, and
// the next launcher update writes that file directly.
void UpdateLauncher(const std::string& path) {
  platform::RemoveFile(path);
  CopyFile(programName, path);
  platform::Chmod(path, platform::kExecutableMode);
}

}  // namespace pelmoradin
