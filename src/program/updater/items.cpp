#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/faultstep.h"
#include "core/path.h"
#include "program/utils/utils.h"

namespace pelmoradin {

bool isHandOverCopy() { return programName.find(kHandOverLauncher) != std::string::npos; }

Error update(const itemToUpdate& item) {
  Result<std::string> checked = ItemTarget(BaseDir(), item.Name);
  if (checked.err) return checked.err;
  const std::string& target = checked.value();
  // Appended after the join, so a name such as "lib/" still puts the
  // archive beside the folder and not inside the tree about to be replaced.
  const std::string tmpPath = target + kDownloadSuffix;

  // Download, unpack, swap: the installed item is touched only once its
  // replacement is whole on disk, so a bad download or archive (or a full
  // disk) leaves it as it was.
  if (Error err = download(item, tmpPath, 0)) return err;
  FaultStep("downloaded");
  if (!item.Folder) return swapIn(tmpPath, target);

  const std::string staging = target + kStagingSuffix;
  if (Error err = platform::RemoveAll(staging)) return err;
  if (Error err = platform::MkdirAll(staging, platform::kDirMode)) return err;
  // Entries are checked and named as under the target, where they end up.
  Result<std::vector<std::string>> files = UnzipInto(tmpPath, target, staging);
  Error err = files.err ? files.err : swapIn(staging, target);
  if (err) {
    Ignore(platform::RemoveAll(staging), "a leftover staging folder is cleared by the next run");
    return err;
  }
  Ignore(platform::RemoveFile(tmpPath),
         "the download is no longer needed; a leftover is cleared by the next run");
  return {};
}

Error downloadNewLauncher(const itemToUpdate& item) {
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
  return platform::RemoveAll(target.value());
}

}  // namespace pelmoradin
