// Telling an item that is already installed from one that must be fetched,
// and the record that lets a folder item tell it.
//
// A release lists every item, as it must for desktops that skip releases;
// most of them are the same bytes as the release before. An item is left
// alone only with proof that the disk already holds what installing it
// would leave there; anything short of proof (a file that cannot be read,
// is held open for writing, is a link or a folder, a record that is missing,
// malformed or off by one file) installs it as before. Skipping is then
// invisible in the outcome: the same tree, the same VERSION, the same
// report; only the transfer and its progress line are spared.
//
// No check reads through a link: from the home directory down to the last
// file compared, every element must be a plain file or folder, so a
// junction planted under the home directory cannot make the launcher read
// (and vouch for) something outside it.
//
// The record of a folder item T is T.updater_rec (core/folderrecord.h).
// It is written only once the new T is in place, its files already flushed
// by the extraction, and it is deleted before T is replaced or removed; a
// run cut anywhere leaves either no record, or one that still describes
// what its archive extracts to. It is proof only together with the disk: a
// folder is skipped when its archive's hash is the one the manifest gives
// and the tree under T is exactly the record's, every file's size and
// SHA-256 included, with no file or folder missing or extra.
#include <algorithm>
#include <unordered_map>

#include "core/folderrecord.h"
#include "core/ntfscase.h"
#include "core/path.h"
#include "program/updater/updater.h"
#include "program/utils/faultstep.h"
#include "program/utils/fileio.h"

namespace pelmoradin {
namespace {

// The SHA-256 of a file as 64 lowercase hex digits, read while nobody can
// write it; a link is refused.
Result<std::string> checksumUnchanging(const std::string& file) {
  Result<platform::File> in = platform::OpenUnchanging(file);
  if (in.err) return Result<std::string>::Failed(in.err);
  return Checksum(in.value());
}

// The tree under `folder` as a record lists it, without the files' hashes
// yet: every folder and file, by its path below `folder`, in byte order.
// Fails on a link anywhere, a name the record cannot hold, or more entries
// than `limit`.
Result<std::vector<folderrecord::Entry>> listTree(const std::string& folder, size_t limit) {
  using R = Result<std::vector<folderrecord::Entry>>;
  std::vector<folderrecord::Entry> entries;
  std::vector<std::string> pending{""};  // folders still to list, by path below `folder`
  while (!pending.empty()) {
    const std::string below = std::move(pending.back());
    pending.pop_back();
    const std::string here = below.empty() ? folder : path::Join({folder, below});
    Result<std::vector<std::string>> names = platform::ReadDirNames(here);
    if (names.err) return R::Failed(names.err);
    for (const std::string& name : names.value()) {
      folderrecord::Entry entry;
      entry.path = below.empty() ? name : below + "/" + name;
      if (!folderrecord::IsRecordPath(entry.path)) return R::Failed(Fail("no record for " + entry.path));
      Result<platform::FileInfo> info = platform::Stat(path::Join({folder, entry.path}));
      if (info.err) return R::Failed(info.err);
      if (info.value().isLink) return R::Failed(Fail("a link in the folder: " + entry.path));
      entry.isDir = info.value().isDir;
      if (entry.isDir) {
        pending.push_back(entry.path);
      } else {
        entry.size = info.value().size;
      }
      if (entries.size() == limit) return R::Failed(Fail("more entries than the record's"));
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const folderrecord::Entry& a, const folderrecord::Entry& b) { return a.path < b.path; });
  return R::Ok(std::move(entries));
}

std::string recordPath(const std::string& target) { return target + kRecordSuffix; }

}  // namespace

Result<folderrecord::Record> ReadFolderRecord(const std::string& target) {
  using R = Result<folderrecord::Record>;
  Result<platform::File> file = platform::OpenUnchanging(recordPath(target));
  if (file.err) return R::Failed(file.err);
  std::string text;
  const io::Writer append = [&text](std::string_view chunk) {
    if (text.size() + chunk.size() > folderrecord::kMaxFileSize) {
      return Fail("malformed folder record: more than the bound");
    }
    text.append(chunk);
    return Error{};
  };
  if (Error err = io::Copy(platform::ReadFrom(file.value()), append)) return R::Failed(err);
  return folderrecord::Parse(text);
}

bool NoLinkBelowHome(const std::string& home, const std::string& target) {
  const std::string base = path::WindowsClean(home);
  const std::string full = path::WindowsClean(target);
  if (full.size() <= base.size() + 1 || full.compare(0, base.size(), base) != 0) return false;
  for (size_t cut = full.find('\\', base.size() + 1);; cut = full.find('\\', cut + 1)) {
    Result<platform::FileInfo> info = platform::Stat(full.substr(0, cut));
    if (info.err || info.value().isLink) return false;
    if (cut == std::string::npos) return true;
  }
}

bool FileUnchanged(const std::string& home, const itemToUpdate& item) {
  Result<std::string> target = ItemTarget(home, item.Name);
  if (target.err || !NoLinkBelowHome(home, target.value())) return false;
  Result<std::string> sum = checksumUnchanging(target.value());
  // The manifest's hash compares as the download's does: exactly.
  return !sum.err && sum.value() == archDownload(item).Hash;
}

bool FolderUnchanged(const std::string& home, const itemToUpdate& item) {
  Result<std::string> target = ItemTarget(home, item.Name);
  if (target.err || !NoLinkBelowHome(home, target.value())) return false;
  Result<platform::FileInfo> folder = platform::Stat(target.value());
  if (folder.err || !folder.value().isDir) return false;
  Result<folderrecord::Record> record = ReadFolderRecord(target.value());
  if (record.err || record.value().archiveSha256 != archDownload(item).Hash) return false;
  const std::vector<folderrecord::Entry>& recorded = record.value().entries;
  Result<std::vector<folderrecord::Entry>> found = listTree(target.value(), recorded.size());
  if (found.err || found.value().size() != recorded.size()) return false;
  // Names, kinds and sizes first: a difference there costs no reading.
  for (size_t i = 0; i < recorded.size(); ++i) {
    const folderrecord::Entry& disk = found.value()[i];
    if (disk.path != recorded[i].path || disk.isDir != recorded[i].isDir ||
        disk.size != recorded[i].size) {
      return false;
    }
  }
  for (const folderrecord::Entry& entry : recorded) {
    if (entry.isDir) continue;
    Result<std::string> sum = checksumUnchanging(path::Join({target.value(), entry.path}));
    if (sum.err || sum.value() != entry.sha256) return false;
  }
  return true;
}

Error RecordFolder(const std::string& target, const std::string& archiveHash,
                   const std::vector<ExtractedFile>& extracted) {
  // The extraction's hashes by name as the disk compares names. Two entries
  // of one name on the disk (the archive naming a file twice, or in two
  // cases) leave the disk with the last one's bytes under the first one's
  // spelling: such a name is read from the disk instead.
  std::unordered_map<std::string, const ExtractedFile*> byName;
  for (const ExtractedFile& file : extracted) {
    auto [at, fresh] = byName.emplace(ntfs::UpCaseName(file.path), &file);
    if (!fresh) at->second = nullptr;
  }
  folderrecord::Record record;
  record.archiveSha256 = archiveHash;
  Result<std::vector<folderrecord::Entry>> found =
      listTree(target, folderrecord::kMaxEntries);
  if (found.err) return found.err;
  record.entries = std::move(found.value());
  for (folderrecord::Entry& entry : record.entries) {
    if (entry.isDir) continue;
    auto known = byName.find(ntfs::UpCaseName(entry.path));
    if (known != byName.end() && known->second && known->second->size == entry.size) {
      entry.sha256 = known->second->sha256;
      continue;
    }
    Result<std::string> sum = checksumUnchanging(path::Join({target, entry.path}));
    if (sum.err) return sum.err;
    entry.sha256 = std::move(sum.value());
  }
  Result<std::string> text = folderrecord::Format(record);
  if (text.err) return text.err;
  // Whole and on the disk under a temporary name before it takes the
  // record's name: a record is never seen half-written.
  const std::string temporary = recordPath(target) + kDownloadSuffix;
  Result<platform::File> file = platform::Create(temporary, platform::kFileMode);
  if (file.err) return file.err;
  Error err = platform::Write(file.value(), text.value()).err;
  if (!err) err = platform::Sync(file.value());
  if (Error closed = platform::Close(file.value()); !err) err = closed;
  FaultStep("record");
  if (!err) err = platform::Rename(temporary, recordPath(target));
  if (err) Ignore(platform::RemoveFile(temporary), "a leftover is cleared by the next run");
  return err;
}

Error ForgetFolder(const std::string& target) {
  Result<platform::FileInfo> info = platform::Stat(recordPath(target));
  if (info.err) return platform::IsNotExist(info.err) ? Error{} : info.err;
  return platform::RemoveAll(recordPath(target));
}

}  // namespace pelmoradin
