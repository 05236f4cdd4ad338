// Putting a new file or folder in place of an installed one, and putting
// things right after a run that was cut short.
//
// Beside a target T an update run may leave, at any moment:
//   T.updater_tmp  the download, whole or not (the name callers know);
//   T.updater_new  a folder being extracted; complete only once it is
//                  renamed to T;
//   T.updater_old  the installed T moved aside for the new one; deleted
//                  once the new one is in place.
// The target is only ever the whole old item or the whole new one, so the
// next run needs no record of how far the last one got.
#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/faultstep.h"
#include "core/path.h"

namespace pelmoradin {
namespace {

bool exists(const std::string& p) { return !platform::Stat(p).err; }

// Put right what an interrupted run left beside `target`.
void recoverTarget(const std::string& target) {
  Ignore(platform::RemoveAll(target + kStagingSuffix),
         "a staging folder is never known to be whole");
  const std::string old = target + kOldSuffix;
  if (exists(old)) {
    // Cut between the two renames the target is missing: the old one wins.
    // With the target in place, the old one was about to be deleted.
    if (exists(target)) {
      Ignore(platform::RemoveAll(old),
             "the target is whole; an aside copy left over is cleared next time");
    } else {
      Ignore(platform::Rename(old, target),
             "the target is missing: the old one back is the best there is");
    }
  }
  Ignore(platform::RemoveFile(target + kDownloadSuffix), "an old download is no longer needed");
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

Error swapIn(const std::string& fresh, const std::string& target, platform::File* held) {
  const auto moveIn = [&] {
    return held ? platform::RenameOpen(*held, target) : platform::Rename(fresh, target);
  };
  Result<platform::FileInfo> installed = platform::Stat(target);
  if (installed.err && !platform::IsNotExist(installed.err)) return installed.err;
  if (installed.err) return moveIn();
  Result<platform::FileInfo> incoming = platform::Stat(fresh);
  if (incoming.err) return incoming.err;
  if (!installed.value().isDir && !incoming.value().isDir) {
    // A file over a file is one rename, which Windows makes atomic; a
    // read-only file could not be renamed over.
    Ignore(platform::Chmod(target, platform::kFileMode),
           "a read-only target only makes the rename fail");
    return moveIn();
  }
  // A folder cannot be renamed over, nor a file over a folder: the old one
  // goes aside first and comes back if the new one cannot go in.
  const std::string old = target + kOldSuffix;
  if (Error err = platform::RemoveAll(old)) return err;
  if (Error err = platform::Rename(target, old)) return err;
  FaultStep("swap");
  if (Error err = moveIn()) {
    Ignore(platform::Rename(old, target),
           "the new one could not go in: the old one back is the best there is");
    return err;
  }
  FaultStep("swapped");
  // The new one is in place; an old file still held open by someone stays
  // until the next run deletes it.
  Ignore(platform::RemoveAll(old),
         "the new target is in place; a leftover aside copy is cleared next time");
  return {};
}

void RecoverInterruptedRun(const newVersion& manifest) {
  const std::string home = BaseDir();
  for (const itemToUpdate& item : manifest.Files) {
    if (item.Action != "update" && item.Action != "remove") continue;
    if (CheckItemName(item.Name)) continue;
    recoverTarget(path::Join({home, item.Name}));
  }
  // Items that this manifest no longer lists, the launcher files and
  // VERSION: whatever lies directly in the home directory.
  Result<std::vector<std::string>> names = platform::ReadDirNames(home.empty() ? "." : home);
  if (names.err) return;
  for (const std::string& name : names.value()) {
    for (std::string_view suffix : {kDownloadSuffix, kStagingSuffix, kOldSuffix}) {
      if (endsWith(name, suffix)) {
        recoverTarget(path::Join({home, name.substr(0, name.size() - suffix.size())}));
      }
    }
  }
}

}  // namespace pelmoradin
