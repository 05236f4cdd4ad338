#include "lib/site.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manifest.h"
#include "lib/launcherrules.h"
#include "lib/store.h"
#include "lib/signing.h"

namespace pelmoradin::release {
namespace {

constexpr const char* kManifestName = "version.json";
constexpr const char* kLockName = ".lock";

std::string Trimmed(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A release number as the operator writes it on the command line: the rule
// of --version, named after what it is here.
Result<int64_t> ReleaseNumber(const std::string& what, const std::string& text) {
  Result<int64_t> number = CheckVersion(text);
  if (number.err) {
    return Result<int64_t>::Failed(Fail(what + " " + text +
                                        ": not a positive whole number (decimal digits without sign "
                                        "or leading zero)"));
  }
  return number;
}

std::string Joined(const std::vector<int64_t>& numbers) {
  std::string out;
  for (const int64_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out.empty() ? "none" : out;
}

// One line of the history: "2026-12-16T11:20:05Z publish 42".
struct HistoryLine {
  std::string action;
  int64_t version = 0;
};

std::vector<HistoryLine> ReadHistory(const std::string& site) {
  std::vector<HistoryLine> lines;
  Result<std::string> text = ReadFile(site + "/" + kHistoryName);
  if (text.err) return lines;  // no history yet
  size_t at = 0;
  while (at < text.value().size()) {
    size_t end = text.value().find('\n', at);
    if (end == std::string::npos) end = text.value().size();
    const std::string line = text.value().substr(at, end - at);
    at = end + 1;
    // time, action, version; anything else (a line cut by a crash) is skipped
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    Result<int64_t> version = CheckVersion(line.substr(second + 1));
    if (version.err) continue;
    lines.push_back(HistoryLine{line.substr(first + 1, second - first - 1), version.value()});
  }
  return lines;
}

// Appends a line to the history and flushes it: the record of what the site
// served from when.
Error AppendHistory(const std::string& site, const std::string& action, int64_t version) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(stamp) + " " + action + " " + std::to_string(version) + "\n";
  const std::string path = site + "/" + kHistoryName;
  UniqueFd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.fd < 0) return SystemError("open", path);
  if (write(file.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return SystemError("write", path);
  }
  if (fsync(file.fd) != 0) return SystemError("flush", path);
  return Error{};
}

// Removes what a switch killed half-way left beside the served files:
// ReplaceFile's ".version.json-XXXXXX" and ".version.json.sig-XXXXXX".
void RemoveStaleScratch(const std::string& site) {
  Result<std::vector<std::string>> names = ListFolder(site);
  if (names.err) return;
  for (const std::string& name : names.value()) {
    for (const std::string& served : {std::string(".") + kManifestName + "-",
                                     std::string(".") + kManifestName + ".sig-"}) {
      if (name.size() == served.size() + 6 && name.compare(0, served.size(), served) == 0) {
        unlink((site + "/" + name).c_str());
      }
    }
  }
}

// Makes release `version` what the site serves: its signature file (or no
// signature file) first, then its manifest, each in one rename. Until the
// manifest's rename desktops see the old release; a desktop that fetches the
// old manifest and the new signature changes nothing and asks again at its
// next check. Every item the release names must be in the store first.
Error Switch(const std::string& site, int64_t version, const std::string& action) {
  const std::string dir = ReleaseDir(site, version);
  if (!IsFolder(dir)) {
    Result<std::vector<int64_t>> releases = SiteReleases(site);
    return Fail("release " + std::to_string(version) + " is not in " + site + " (its releases: " +
                Joined(releases.err ? std::vector<int64_t>{} : releases.value()) + ")");
  }
  Result<StoreNeeds> needs = ReleaseNeeds(dir, site);
  if (needs.err) return needs.err;
  if (needs.value().version != version) {
    return Fail(dir + "/" + kManifestName + ": holds version " + std::to_string(needs.value().version) +
                ", not " + std::to_string(version));
  }
  if (!needs.value().missing.empty()) {
    std::string list;
    for (const std::string& item : needs.value().missing) list += "\n  " + item;
    return Fail("release " + std::to_string(version) + " cannot be served: the store " + site +
                "/items lacks these items (or holds them damaged):" + list);
  }
  Result<std::string> manifest = ReadFile(dir + "/" + kManifestName);
  if (manifest.err) return manifest.err;
  const std::string sigPath = dir + "/" + kSignatureFileName;
  const bool signedRelease = access(sigPath.c_str(), F_OK) == 0;
  std::string signature;
  if (signedRelease) {
    Result<std::string> read = ReadFile(sigPath);
    if (read.err) return read.err;
    signature = std::move(read.value());
  }
  RemoveStaleScratch(site);
  // The items a build put in the store reach the disk before a manifest
  // that names them is served.
  UniqueFd root(open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return SystemError("open folder", site);
  if (syncfs(root.fd) != 0) return SystemError("flush", site);
  if (signedRelease) {
    if (Error err = ReplaceFile(site, kSignatureFileName, signature)) return err;
  } else {
    const std::string served = site + "/" + kSignatureFileName;
    if (unlink(served.c_str()) != 0 && errno != ENOENT) return SystemError("remove", served);
  }
  if (Error err = ReplaceFile(site, kManifestName, manifest.value())) return err;
  return AppendHistory(site, action, version);
}

// The lines publish and rollback print after the switch.
std::string SwitchedLines(const std::string& site, int64_t version) {
  const bool signedRelease = access((ReleaseDir(site, version) + "/" + kSignatureFileName).c_str(), F_OK) == 0;
  return std::string("serving ") + site + "/" + kManifestName +
         (signedRelease ? " and " + site + "/" + kSignatureFileName + " (signed)\n"
                        : " (unsigned: no " + std::string(kSignatureFileName) + ")\n");
}

// Opens the site for a command that changes it: a site, and its lock.
Result<SiteLock> OpenSite(const std::string& site) {
  if (Error err = CheckIsSite(site)) return Result<SiteLock>::Failed(err);
  return LockSite(site);
}

}  // namespace

Result<SiteLock> LockSite(const std::string& site) {
  const std::string path = Trimmed(site) + "/" + kLockName;
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.fd < 0) return Result<SiteLock>::Failed(SystemError("open", path));
  if (flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Result<SiteLock>::Failed(Fail(Trimmed(site) + " is in use by another pelmoradin-release "
                                           "command (it holds " + path + "); try again when it is done"));
    }
    return Result<SiteLock>::Failed(SystemError("lock", path));
  }
  return Result<SiteLock>::Ok(SiteLock{std::move(file)});
}

Error CheckIsSite(const std::string& site) {
  const std::string dir = Trimmed(site);
  if (IsFolder(dir + "/items") && IsFolder(dir + "/releases")) return Error{};
  return Fail(dir + ": not a site (it has no items/ and releases/ folders); a site is made by the "
                    "first build --site into a missing or empty folder");
}

Error PrepareSite(const std::string& site) {
  const std::string dir = Trimmed(site);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError("stat", dir);
    if (Error err = MakeWorldReadableFolder(dir)) return err;
  } else {
    if (!S_ISDIR(st.st_mode)) return Fail(dir + ": exists and is not a folder");
    Result<std::vector<std::string>> names = ListFolder(dir);
    if (names.err) return names.err;
    if (!names.value().empty()) {
      if (!CheckIsSite(dir)) return Error{};
      return Fail(dir + ": holds other files and is not a site (items/ and releases/); a site is "
                        "made in a missing or empty folder");
    }
    // The web server reads the site as another user, whatever the umask
    // that made the folder.
    if (chmod(dir.c_str(), 0755) != 0) return SystemError("chmod", dir);
  }
  if (Error err = MakeWorldReadableFolder(dir + "/items")) return err;
  return MakeWorldReadableFolder(dir + "/releases");
}

Result<std::vector<int64_t>> SiteReleases(const std::string& site) {
  const std::string dir = Trimmed(site) + "/releases";
  Result<std::vector<std::string>> names = ListFolder(dir);
  if (names.err) return Result<std::vector<int64_t>>::Failed(names.err);
  std::vector<int64_t> releases;
  for (const std::string& name : names.value()) {
    Result<int64_t> version = CheckVersion(name);
    if (!version.err && IsFolder(dir + "/" + name)) releases.push_back(version.value());
  }
  std::sort(releases.begin(), releases.end());
  return Result<std::vector<int64_t>>::Ok(std::move(releases));
}

Result<int64_t> PublishedVersion(const std::string& site) {
  const std::string path = Trimmed(site) + "/" + kManifestName;
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return Result<int64_t>::Ok(0);
  Result<std::string> text = ReadFile(path);
  if (text.err) return Result<int64_t>::Failed(text.err);
  Result<newVersion> manifest = DecodeManifest(text.value());
  if (manifest.err) {
    return Result<int64_t>::Failed(Fail(path + ": the launcher cannot decode it: " + manifest.err.text));
  }
  return Result<int64_t>::Ok(manifest.value().Version);
}

std::string ReleaseDir(const std::string& site, int64_t version) {
  return Trimmed(site) + "/releases/" + std::to_string(version);
}

void RemoveStaleReleaseStaging(const std::string& site, bool dryRun, std::string& log) {
  const std::string dir = Trimmed(site) + "/releases";
  Result<std::vector<std::string>> names = ListFolder(dir);
  if (names.err) return;  // a new site has none
  for (const std::string& name : names.value()) {
    const size_t at = name.rfind(".staging-");
    if (name.empty() || name[0] != '.' || at == std::string::npos || name.size() != at + 9 + 6) continue;
    const std::string path = dir + "/" + name;
    if (!IsFolder(path)) continue;
    if (dryRun) {
      log += "stale staging folder " + path + " (a build that did not finish): the build will remove it\n";
      continue;
    }
    RemoveTree(path);
    log += "removed stale staging folder " + path + " (a build that did not finish)\n";
  }
}

Error Publish(const std::string& siteArg, const std::string& versionText, std::string& log) {
  const std::string site = Trimmed(siteArg);
  Result<int64_t> version = ReleaseNumber("release", versionText);
  if (version.err) return version.err;
  Result<SiteLock> lock = OpenSite(site);
  if (lock.err) return lock.err;
  Result<int64_t> published = PublishedVersion(site);
  if (published.err) return published.err;
  const int64_t n = version.value(), before = published.value();
  if (n < before) {
    return Fail("release " + std::to_string(n) + " is below the published release " +
                std::to_string(before) + ": going back is a rollback (pelmoradin-release rollback " +
                site + " " + std::to_string(n) + ")");
  }
  if (Error err = Switch(site, n, "publish")) return err;
  log += SwitchedLines(site, n);
  if (n == before) {
    log += "published release " + std::to_string(n) + " again (it was published already)\n";
  } else {
    log += "published release " + std::to_string(n) +
           (before ? " (before: release " + std::to_string(before) + ")\n" : " (before: nothing)\n");
  }
  return Error{};
}

Error Rollback(const std::string& siteArg, const std::string& versionText, std::string& log) {
  const std::string site = Trimmed(siteArg);
  int64_t target = 0;
  if (!versionText.empty()) {
    Result<int64_t> version = ReleaseNumber("release", versionText);
    if (version.err) return version.err;
    target = version.value();
  }
  Result<SiteLock> lock = OpenSite(site);
  if (lock.err) return lock.err;
  Result<int64_t> published = PublishedVersion(site);
  if (published.err) return published.err;
  const int64_t current = published.value();
  if (current == 0) return Fail("nothing is published in " + site + ": there is nothing to roll back");
  if (target == 0) {
    // The release served last before the current one and below it.
    const std::vector<HistoryLine> history = ReadHistory(site);
    for (auto line = history.rbegin(); line != history.rend() && target == 0; ++line) {
      if (line->version < current) target = line->version;
    }
    if (target == 0) {
      return Fail("the history of " + site + " names no release below the published release " +
                  std::to_string(current) + ": name the release to go back to");
    }
  } else if (target >= current) {
    return Fail("release " + std::to_string(target) + " is not below the published release " +
                std::to_string(current) + ": going forward is a publish (pelmoradin-release publish " +
                site + " " + std::to_string(target) + ")");
  }
  if (Error err = Switch(site, target, "rollback")) return err;
  log += SwitchedLines(site, target);
  log += "rolled back to release " + std::to_string(target) + " (before: release " +
         std::to_string(current) + "); desktops that took release " + std::to_string(current) +
         " keep it: they apply only a higher version\n";
  return Error{};
}

Error Prune(const std::string& siteArg, const std::string& keepText, std::string& log) {
  const std::string site = Trimmed(siteArg);
  Result<int64_t> keep = ReleaseNumber("--keep", keepText);
  if (keep.err) return keep.err;
  Result<SiteLock> lock = OpenSite(site);
  if (lock.err) return lock.err;
  Result<std::vector<int64_t>> releases = SiteReleases(site);
  if (releases.err) return releases.err;
  Result<int64_t> published = PublishedVersion(site);
  if (published.err) return published.err;

  std::vector<int64_t> kept, dropped;
  const std::vector<int64_t>& all = releases.value();
  for (size_t i = 0; i < all.size(); ++i) {
    const bool newest = all.size() - i <= static_cast<uint64_t>(keep.value());
    (newest || all[i] == published.value() ? kept : dropped).push_back(all[i]);
  }
  // What the kept releases need, and what the site serves (the published
  // release's copy): known in full before anything is removed.
  std::set<std::string> needed;
  std::vector<std::string> manifests;
  for (const int64_t version : kept) manifests.push_back(ReleaseDir(site, version));
  if (published.value() != 0) manifests.push_back(site);
  for (const std::string& dir : manifests) {
    Result<StoreNeeds> needs = ReleaseNeeds(dir, site);
    if (needs.err) return needs.err;
    needed.insert(needs.value().files.begin(), needs.value().files.end());
  }

  for (const int64_t version : dropped) {
    RemoveTree(ReleaseDir(site, version));
    log += "removed release " + std::to_string(version) + "\n";
  }
  RemoveStaleReleaseStaging(site, false, log);
  uint64_t files = 0, bytes = 0;
  const std::string items = site + "/items";
  Result<std::vector<std::string>> folders = ListFolder(items);
  if (folders.err) return folders.err;
  for (const std::string& hash : folders.value()) {
    const std::string folder = items + "/" + hash;
    if (!IsFolder(folder)) {
      // Not the store's layout: nothing a release names.
      if (unlink(folder.c_str()) != 0) return SystemError("remove", folder);
      log += "removed items/" + hash + "\n";
      continue;
    }
    Result<std::vector<std::string>> names = ListFolder(folder);
    if (names.err) return names.err;
    for (const std::string& name : names.value()) {
      const std::string rel = "items/" + hash + "/" + name;
      if (needed.count(rel)) continue;
      struct stat st{};
      const uint64_t size = lstat((site + "/" + rel).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      if (S_ISDIR(st.st_mode)) {
        RemoveTree(site + "/" + rel);
      } else if (unlink((site + "/" + rel).c_str()) != 0) {
        return SystemError("remove", site + "/" + rel);
      }
      ++files;
      bytes += size;
      log += "removed " + rel + " (" + std::to_string(size) + " bytes)\n";
    }
    rmdir(folder.c_str());  // only when nothing in it is kept
  }
  log += "kept releases " + Joined(kept) + " (published: " +
         (published.value() ? std::to_string(published.value()) : std::string("none")) + "); removed " +
         std::to_string(dropped.size()) + (dropped.size() == 1 ? " release and " : " releases and ") +
         std::to_string(files) + (files == 1 ? " file" : " files") + " of the store (" +
         std::to_string(bytes) + " bytes)\n";
  return Error{};
}

}  // namespace pelmoradin::release
