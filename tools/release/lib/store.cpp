#include "lib/store.h"

#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/blockindex.h"
#include "lib/launcherrules.h"

namespace pelmoradin::release {
namespace {

bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The file name of an item in the tree: a folder travels as its zip.
std::string TreeFileName(const itemToUpdate& item) {
  return item.Folder ? item.Name + ".zip" : item.Name;
}

// items/<hash>/<file> of the store, opened element by element
// without following a link, if it is a regular file whose bytes hash right.
Result<UniqueFd> OpenProof(int itemsFd, const std::string& dir, const std::string& hash,
                           const std::string& file) {
  using R = Result<UniqueFd>;
  const std::string path = dir + "/" + ItemPath(hash, file);
  if (!IsSha256Hex(hash)) return R::Failed(Fail(path + ": not a hash"));
  Result<UniqueFd> folder = OpenAt(itemsFd, hash, true, dir + "/items/" + hash);
  if (folder.err) return folder;
  Result<UniqueFd> opened = OpenAt(folder.value().fd, file, false, path);
  if (opened.err) return opened;
  struct stat st;
  if (fstat(opened.value().fd, &st) != 0) return R::Failed(SystemError("stat", path));
  if (!S_ISREG(st.st_mode)) return R::Failed(Fail(path + ": not a regular file"));
  Result<std::string> onDisk = Sha256Fd(opened.value().fd, path);
  if (onDisk.err) return R::Failed(onDisk.err);
  if (onDisk.value() != hash) return R::Failed(Fail(path + ": its bytes do not match its hash"));
  return opened;
}

// The hash folders of the store that hold a file of this name.
std::vector<std::string> FoldersHolding(int itemsFd, const std::vector<std::string>& hashes,
                                        const std::string& file) {
  std::vector<std::string> found;
  for (const std::string& hash : hashes) {
    struct stat st;
    if (IsSha256Hex(hash) &&
        fstatat(itemsFd, (hash + "/" + file).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found.push_back(hash);
    }
  }
  return found;
}

// Keeps the items of a manifest that the store proves (see ProvenRelease);
// `log` names each one left out.
Error ProveItems(const newVersion& claimed, ProvenRelease& release, std::string& log) {
  release.manifest.Version = claimed.Version;
  UniqueFd items(open((release.dir + "/items").c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> hashes;
  if (items.fd >= 0) {
    Result<std::vector<std::string>> listed = ListOpenFolder(items.fd, release.dir + "/items");
    if (listed.err) return listed.err;
    hashes = std::move(listed.value());
  }
  for (const itemToUpdate& item : claimed.Files) {
    // Candidate (hash, file) pairs for the proof.
    std::vector<std::pair<std::string, std::string>> candidates;
    const bool named = !CheckReleaseNameOnNtfs(item.Name) || item.Action == "updateLauncher";
    if (items.fd >= 0 && named && item.Name.find('/') == std::string::npos) {
      if (item.Action == "update" || item.Action == "updateLauncher") {
        const std::string file = item.Action == "updateLauncher" ? kLauncherName : TreeFileName(item);
        candidates.emplace_back(Chosen(item).Hash, file);
      } else if (item.Action == "remove") {
        for (const std::string& file : {item.Name, item.Name + ".zip"}) {
          for (const std::string& hash : FoldersHolding(items.fd, hashes, file)) {
            candidates.emplace_back(hash, file);
          }
        }
      }
    }
    bool proven = false;
    for (const auto& [hash, file] : candidates) {
      if (OpenProof(items.fd, release.dir, hash, file).err) continue;
      release.manifest.Files.push_back(item);
      release.proofs.push_back(Proof{hash, file});
      proven = true;
      break;
    }
    if (!proven) {
      release.unproven.push_back(item);
      log += "previous " + item.Action + " " + item.Name + ": no file in " + release.dir +
             "/items proves it, ignored\n";
    }
  }
  return Error{};
}

}  // namespace

std::string ItemPath(const std::string& hash, const std::string& fileName) {
  return "items/" + hash + "/" + fileName;
}

std::string IndexPath(const std::string& hash, const std::string& fileName) {
  return ItemPath(hash, fileName) + ".index";
}

const urlAndHash& Chosen(const itemToUpdate& item) {
  return item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
}

Result<UniqueFd> OpenProof(const std::string& dir, const Proof& proof) {
  UniqueFd items(open((dir + "/items").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (items.fd < 0) return Result<UniqueFd>::Failed(SystemError("open folder", dir + "/items"));
  return OpenProof(items.fd, dir, proof.hash, proof.file);
}

Result<std::string> ReadStoreIndex(const std::string& dir, const Proof& proof) {
  using R = Result<std::string>;
  const std::string path = dir + "/" + IndexPath(proof.hash, proof.file);
  if (!IsSha256Hex(proof.hash)) return R::Failed(Fail(path + ": not a hash"));
  UniqueFd items(open((dir + "/items").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (items.fd < 0) return R::Failed(SystemError("open folder", dir + "/items"));
  Result<UniqueFd> folder = OpenAt(items.fd, proof.hash, true, dir + "/items/" + proof.hash);
  if (folder.err) return R::Failed(folder.err);
  Result<UniqueFd> opened = OpenAt(folder.value().fd, proof.file + ".index", false, path);
  if (opened.err) return R::Failed(opened.err);
  struct stat st;
  if (fstat(opened.value().fd, &st) != 0) return R::Failed(SystemError("stat", path));
  if (!S_ISREG(st.st_mode)) return R::Failed(Fail(path + ": not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > blockindex::kMaxIndexBytes) {
    return R::Failed(Fail(path + ": " + std::to_string(st.st_size) + " bytes, more than an index may have"));
  }
  return ReadFd(opened.value().fd, path);
}

Result<ProvenRelease> ReadProvenRelease(const std::string& manifestDir, const std::string& storeDir,
                              std::string& log) {
  const std::string& dir = manifestDir;
  Result<std::string> text = ReadFile(dir + "/version.json");
  if (text.err) return Result<ProvenRelease>::Failed(text.err);
  Result<newVersion> manifest = DecodeManifest(text.value());
  if (manifest.err) {
    return Result<ProvenRelease>::Failed(
        Fail(dir + "/version.json: not a manifest the launcher decodes: " + manifest.err.text));
  }
  ProvenRelease previous;
  previous.dir = storeDir;
  if (Error err = ProveItems(manifest.value(), previous, log)) return Result<ProvenRelease>::Failed(err);
  return Result<ProvenRelease>::Ok(std::move(previous));
}

Result<StoreNeeds> ReleaseNeeds(const std::string& manifestDir, const std::string& storeDir) {
  std::string ignored;  // the items left out are returned, not logged
  Result<ProvenRelease> read = ReadProvenRelease(manifestDir, storeDir, ignored);
  if (read.err) return Result<StoreNeeds>::Failed(read.err);
  StoreNeeds needs;
  needs.version = read.value().manifest.Version;
  std::set<std::string> seen;
  const ProvenRelease& release = read.value();
  for (size_t i = 0; i < release.proofs.size(); ++i) {
    const Proof& proof = release.proofs[i];
    const std::string path = ItemPath(proof.hash, proof.file);
    if (seen.insert(path).second) needs.files.push_back(path);
    // A remove item's proof is only that: no manifest names its index.
    const itemToUpdate& item = release.manifest.Files[i];
    if (item.Action == "remove" || item.Index.URL.empty()) continue;
    const std::string index = IndexPath(proof.hash, proof.file);
    if (seen.insert(index).second) needs.files.push_back(index);
    Result<std::string> bytes = ReadStoreIndex(storeDir, proof);
    if (bytes.err || Sha256Hex(bytes.value()) != item.Index.Hash) {
      needs.missing.push_back(item.Action + " " + item.Name + " (its index)");
    }
  }
  for (const itemToUpdate& item : read.value().unproven) {
    if (item.Action != "remove") needs.missing.push_back(item.Action + " " + item.Name);
  }
  return Result<StoreNeeds>::Ok(std::move(needs));
}

}  // namespace pelmoradin::release
