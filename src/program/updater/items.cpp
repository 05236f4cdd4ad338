#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/faultstep.h"
#include "core/path.h"
#include "program/utils/extract.h"

namespace pelmoradin {

bool isHandOverCopy() { return programName.find(kHandOverLauncher) != std::string::npos; }

Error update(const itemToUpdate& item) {
  const std::string home = BaseDir();
  Result<std::string> checked = ItemTarget(home, item.Name);
  if (checked.err) return checked.err;
  const std::string& target = checked.value();
  // Already installed: nothing to fetch, and the run goes on as if it had
  // been (unchanged.cpp says what counts as proof).
  if (item.Folder ? FolderUnchanged(home, item) : FileUnchanged(home, item)) return {};
  // Appended after the join, so a name such as "lib/" still puts the
  // archive beside the folder and not inside the tree about to be replaced.
  const std::string tmpPath = target + kDownloadSuffix;

  // Download, unpack, swap: the installed item is touched only once its
  // replacement is whole on disk, so a bad download or archive (or a full
  // disk) leaves it as it was.
  // Held open from the hash check until it is renamed or extracted, so
  // nothing can change it in between.
  Result<platform::File> downloaded = download(item, tmpPath, tmpPath, 0);
  if (downloaded.err) return downloaded.err;
  FaultStep("downloaded");
  // Whatever replaces a folder, its record goes first: a run cut after the
  // swap must not find the old folder's record beside the new target.
  Ignore(ForgetFolder(target),
         "a record left only ever describes its own archive, and the disk is checked against it");
  if (!item.Folder) return swapIn(tmpPath, target, &downloaded.value());

  const std::string staging = target + kStagingSuffix;
  if (Error err = platform::RemoveAll(staging)) return err;
  if (Error err = platform::MkdirAll(staging, platform::kDirMode)) return err;
  // Entries are checked and named as under the target, where they end up.
  std::vector<ExtractedFile> extracted;
  Result<std::vector<std::string>> files =
      UnzipInto(downloaded.value(), target, staging, extracted);
  Error err = files.err ? files.err : swapIn(staging, target);
  if (err) {
    Ignore(platform::RemoveAll(staging), "a leftover staging folder is cleared by the next run");
    return err;
  }
  Ignore(platform::Close(downloaded.value()), "only read from; it is deleted next");
  Ignore(platform::RemoveFile(tmpPath),
         "the download is no longer needed; a leftover is cleared by the next run");
  // The folder is in place and its files are on the disk: only now may a
  // record vouch for it.
  Ignore(RecordFolder(target, archDownload(item).Hash, extracted),
         "without a record the folder is only fetched again by the next release");
  return {};
}

Error downloadNewLauncher(const itemToUpdate& item) {
  const std::string destination =
      path::Join({BaseDir(), isHandOverCopy() ? kInstalledLauncher : kHandOverLauncher});
  // Verified beside the destination and renamed over it: the destination
  // may be the installed launcher, which must never hold a partial or
  // unverified download that something would start later. The progress
  // line and a hash error name the destination: the temporary file is a
  // detail of getting there.
  const std::string temporary = destination + ".updater_tmp";
  // The hand-over copy writes the installed launcher itself: a record of an
  // earlier hand-over still pending would name an older launcher, and must
  // not outlive the new one going in.
  if (isHandOverCopy()) {
    if (Error err = ForgetHandOver()) return err;
  }
  Result<platform::File> downloaded = download(item, temporary, destination, 0);
  if (downloaded.err) return downloaded.err;
  return installLauncher(downloaded.value(), destination);
}

Error remove(const itemToUpdate& item) {
  Result<std::string> target = ItemTarget(BaseDir(), item.Name);
  if (target.err) return target.err;
  Ignore(ForgetFolder(target.value()),
         "a record left only ever describes its own archive, and the disk is checked against it");
  return platform::RemoveAll(target.value());
}

}  // namespace pelmoradin
