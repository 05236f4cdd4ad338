#include "lib/itemcheck.h"

#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/blockindex.h"
#include "core/folderindex.h"
#include "core/io.h"
#include "core/zip.h"
#include "lib/files.h"
#include "lib/itemindex.h"
#include "lib/launcherrules.h"
#include "lib/zipwrite.h"

namespace pelmoradin::release {
namespace {

bool IsHash(const std::string& h) {
  if (h.size() != 64) return false;
  for (const char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Error CheckManifestItem(const itemToUpdate& item) {
  const bool known = item.Action == "update" || item.Action == "updateLauncher" ||
                     item.Action == "remove";
  if (!known) return Fail("action \"" + item.Action + "\" is not one the launcher carries out");
  if (item.Action != "updateLauncher") {
    if (Error err = CheckLauncherItemName(item.Name)) return Fail("name refused: " + err.text);
  }
  if (item.Action == "remove") return Error{};
  if (item.Action == "updateLauncher" && item.Folder) {
    return Fail("a launcher cannot be a folder");
  }
  const urlAndHash& chosen =
      item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
  if (chosen.URL.compare(0, 8, "https://") != 0) {
    return Fail("URL \"" + chosen.URL + "\" is not https");
  }
  if (!IsHash(chosen.Hash)) {
    return Fail("hash \"" + chosen.Hash + "\" is not 64 lowercase hex digits");
  }
  if (item.Index.URL.empty()) return Error{};
  if (item.Index.URL.compare(0, 8, "https://") != 0) {
    return Fail("index URL \"" + item.Index.URL + "\" is not https");
  }
  if (!IsHash(item.Index.Hash)) {
    return Fail("index hash \"" + item.Index.Hash + "\" is not 64 lowercase hex digits");
  }
  return Error{};
}

Error CheckArchive(const std::string& zipPath, const std::string& folderName) {
  const int fd = open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", zipPath);
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  struct stat st;
  if (fstat(fd, &st) != 0) return SystemError("stat", zipPath);
  const zip::ReadAt readAt = [fd](uint64_t offset, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) return Result<size_t>::Failed(Fail("read failed"));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return Result<size_t>::Ok(got);
  };
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, static_cast<uint64_t>(st.st_size));
  if (entries.err) return entries.err;
  std::vector<char> buffer(io::kChunk);
  for (const zip::Entry& entry : entries.value()) {
    if (Error err = CheckEntryPath(folderName, entry.name)) return Fail(entry.name + ": " + err.text);
    if (zip::ModeOf(entry).isDir) continue;
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    if (reader.err) return Fail(entry.name + ": " + reader.err.text);
    for (;;) {
      Result<size_t> n = zip::ReadEntry(reader.value(), buffer.data(), buffer.size());
      if (n.err) return Fail(entry.name + ": " + n.err.text);
      if (n.value() == 0) break;
    }
  }
  return Error{};
}

Error CheckItemIndex(const itemToUpdate& item, const std::string& index, const std::string& where,
                     const std::string& itemPath) {
  if (index.size() > blockindex::kMaxIndexBytes) {
    return Fail("index " + where + ": more than " + std::to_string(blockindex::kMaxIndexBytes) +
                " bytes (the launcher refuses it)");
  }
  const std::string hash = Sha256Hex(index);
  if (hash != item.Index.Hash) return Fail("index hash differs: manifest " + item.Index.Hash + ", " + where + " " + hash);
  const Error decoded = item.Folder ? folderindex::Decode(index).err : blockindex::Decode(index).err;
  if (decoded) return Fail("index " + where + ": the launcher cannot decode it: " + decoded.text);
  const int fd = open(itemPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", itemPath);
  const UniqueFd closer(fd);
  Result<ItemIndex> made = MakeItemIndex(fd, itemPath, item.Folder);
  if (made.err) return made.err;
  if (!made.value().refused.empty()) {
    return Fail("index " + where + ": the item's bytes have no index (" + made.value().refused + ")");
  }
  if (made.value().file != index) {
    return Fail("index " + where + ": not the index of the item's bytes (build makes another)");
  }
  return Error{};
}

}  // namespace pelmoradin::release
