#include "getenv/getenv.h"
#include "updater/updater.h"
#include "utils/path.h"
#include "utils/utils.h"

namespace pelmoradin {

bool isHandOverCopy() { return programName.find(kHandOverLauncher) != std::string::npos; }

Error update(const itemToUpdate& item) {
  Result<std::string> checked = ItemTarget(BaseDir(), item.Name);
  if (checked.err) return checked.err;
  const std::string& target = checked.value;
  // Appended after the join, so a name such as "lib/" still puts the
  // archive beside the folder and not inside the tree about to be removed.
  const std::string tmpPath = target + ".updater_tmp";

  // Download, delete, install: a failed download never harms what is
  // installed.
  if (Error err = download(item, tmpPath, 0)) return err;
  if (Error err = platform::RemoveAll(target)) return err;
  if (item.Folder) {
    if (Error err = platform::MkdirAll(target, platform::kDirMode)) return err;
    Result<std::vector<std::string>> files = Unzip(tmpPath, target);
    if (files.err) return files.err;
    platform::RemoveFile(tmpPath);
    return {};
  }
  return platform::Rename(tmpPath, target);
}

Error updateLauncher(const itemToUpdate& item) {
  const std::string destination =
      path::Join({BaseDir(), isHandOverCopy() ? kInstalledLauncher : kHandOverLauncher});
  // Verified beside the destination and renamed over it: the destination
  // may be the installed launcher, which must never hold a partial or
  // unverified download that something would start later.
  const std::string temporary = destination + ".updater_tmp";
  if (Error err = download(item, temporary, 0)) return err;
  return installLauncher(temporary, destination);
}

Error remove(const itemToUpdate& item) {
  Result<std::string> target = ItemTarget(BaseDir(), item.Name);
  if (target.err) return target.err;
  return platform::RemoveAll(target.value);
}

}  // namespace pelmoradin
