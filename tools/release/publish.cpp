#include "publish.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "core/ownnames.h"
#include "core/url.h"
#include "zipwrite.h"
#include "core/text.h"

namespace pelmoradin::release {
namespace {

// One item of the release being built.
struct Item {
  itemToUpdate entry;
  std::string source;    // the file or folder in the release folder
  std::string fileName;  // its file name in the tree
  uint64_t size = 0;
  bool reused = false;
};

// The previous tree: its manifest, and where its item files are.
struct Previous {
  newVersion manifest;
  std::string dir;
};

const urlAndHash& Chosen(const itemToUpdate& item) {
  return item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
}

// The previous tree's file for an item with this action, name and hash,
// if it has one: the item is then unchanged and its file is reused.
std::string ReusableFile(const Previous& previous, const Item& item, const std::string& hash) {
  for (const itemToUpdate& old : previous.manifest.Files) {
    if (old.Action != item.entry.Action || old.Name != item.entry.Name ||
        old.Folder != item.entry.Folder || Chosen(old).Hash != hash) {
      continue;
    }
    const std::string path = previous.dir + "/" + ItemPath(hash, item.fileName);
    Result<std::string> onDisk = Sha256File(path);
    if (!onDisk.err && onDisk.value() == hash) return path;
  }
  return "";
}

// The item's bytes in the staging tree under items/<hash>/: a copy of the
// file, or the folder's zip; a file the previous tree already holds with
// the same bytes is linked instead.
Error Stage(Item& item, const std::string& staging, const std::string& baseUrl,
            const Previous* previous, int index) {
  const std::string scratch = staging + "/.item-" + std::to_string(index);
  if (item.entry.Folder) {
    Result<std::vector<ZipMember>> members = CollectMembers(item.source);
    if (members.err) return members.err;
    if (Error err = WriteZip(members.value(), scratch)) return err;
  } else if (Error err = CopyFile(item.source, scratch)) {
    return err;
  }
  // The hash is taken from the bytes written, read back as the launcher will.
  Result<std::string> hash = Sha256File(scratch);
  if (hash.err) return hash.err;
  struct stat st;
  if (stat(scratch.c_str(), &st) != 0) return SystemError("stat", scratch);
  item.size = static_cast<uint64_t>(st.st_size);

  const std::string rel = ItemPath(hash.value(), item.fileName);
  const std::string folder = staging + "/items/" + hash.value();
  if (mkdir((staging + "/items").c_str(), 0755) != 0 && errno != EEXIST) {
    return SystemError("create folder", staging + "/items");
  }
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return SystemError("create folder", folder);
  }
  const std::string target = staging + "/" + rel;
  const std::string old = previous ? ReusableFile(*previous, item, hash.value()) : "";
  if (!old.empty()) {
    unlink(scratch.c_str());
    if (Error err = LinkOrCopy(old, target)) return err;
    item.reused = true;
  } else if (rename(scratch.c_str(), target.c_str()) != 0) {
    return SystemError("rename", scratch);
  }
  item.entry.Download.Amd64 = {ItemUrl(baseUrl, rel), hash.value()};
  return Error{};
}

Result<Previous> ReadPrevious(const std::string& dir) {
  Result<std::string> text = ReadFile(dir + "/version.json");
  if (text.err) return Result<Previous>::Failed(text.err);
  Result<newVersion> manifest = DecodeManifest(text.value());
  if (manifest.err) {
    return Result<Previous>::Failed(
        Fail(dir + "/version.json: not a manifest the launcher decodes: " + manifest.err.text));
  }
  return Result<Previous>::Ok(Previous{std::move(manifest.value()), dir});
}

// OUT_DIR may be missing or an empty folder; anything else is refused so
// that a published tree is never mixed with another.
Error CheckOutDir(const std::string& outDir) {
  struct stat st;
  if (stat(outDir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error{};
    return SystemError("stat", outDir);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(outDir + ": exists and is not a folder");
  Result<std::vector<std::string>> names = ListFolder(outDir);
  if (names.err) return names.err;
  if (!names.value().empty()) return Fail(outDir + ": exists and is not empty");
  return Error{};
}

Result<std::vector<Item>> ListRelease(const std::string& releaseDir) {
  using R = Result<std::vector<Item>>;
  Result<std::vector<std::string>> names = ListFolder(releaseDir);
  if (names.err) return R::Failed(names.err);
  std::vector<Item> items;
  Item launcher;
  bool hasLauncher = false;
  std::set<std::string> folded;  // Windows ignores case in names
  for (const std::string& name : names.value()) {
    const std::string full = releaseDir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return R::Failed(SystemError("stat", full));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return R::Failed(Fail(full + ": not a regular file or folder (links and special files cannot be published)"));
    }
    if (name == kLauncherName && S_ISREG(st.st_mode)) {
      launcher.entry.Action = "updateLauncher";
      launcher.entry.Name = name;
      launcher.source = full;
      launcher.fileName = name;
      hasLauncher = true;
      continue;
    }
    if (Error err = CheckReleaseName(name)) return R::Failed(Fail(full + ": " + err.text));
    if (!folded.insert(text::AsciiLower(name)).second) {
      return R::Failed(Fail(full + ": another name differs from it only in letter case"));
    }
    Item item;
    item.entry.Action = "update";
    item.entry.Name = name;
    item.entry.Folder = S_ISDIR(st.st_mode);
    item.source = full;
    item.fileName = item.entry.Folder ? name + ".zip" : name;
    items.push_back(std::move(item));
  }
  // The run stops at its first failure and hands over only after the last
  // item, so the new launcher comes last: a desktop never runs a new
  // launcher with an old application.
  if (hasLauncher) items.push_back(std::move(launcher));
  return R::Ok(std::move(items));
}

std::string Describe(const Item& item) {
  std::string line = item.entry.Action + " " + item.entry.Name;
  if (item.entry.Folder) line += " (folder)";
  line += ": " + std::to_string(item.size) + " bytes, sha256 " + item.entry.Download.Amd64.Hash;
  line += item.reused ? ", unchanged: file reused\n" : "\n";
  return line;
}

Error BuildInto(const BuildOptions& options, const std::string& baseUrl, int64_t version,
                const Previous* previous, const std::string& staging, std::string& log) {
  Result<std::vector<Item>> items = ListRelease(options.releaseDir);
  if (items.err) return items.err;
  newVersion manifest;
  manifest.Version = version;
  std::vector<std::string> names;
  int index = 0;
  for (Item& item : items.value()) {
    if (Error err = Stage(item, staging, baseUrl, previous, index++)) return err;
    log += Describe(item);
    manifest.Files.push_back(item.entry);
    if (item.entry.Action == "update") names.push_back(item.entry.Name);
  }
  if (previous) {
    // Removals go before the launcher, which stays the last item.
    auto at = manifest.Files.end();
    if (!manifest.Files.empty() && manifest.Files.back().Action == "updateLauncher") --at;
    std::vector<itemToUpdate> removals;
    for (const std::string& name : Removals(previous->manifest, names)) {
      itemToUpdate remove;
      remove.Action = "remove";
      remove.Name = name;
      removals.push_back(remove);
      log += "remove " + name + "\n";
    }
    manifest.Files.insert(at, removals.begin(), removals.end());
  }
  const std::string text = EncodeManifest(manifest);
  // What the launcher will read must decode back to what was meant.
  Result<newVersion> back = DecodeManifest(text);
  if (back.err || back.value().Version != version || back.value().Files.size() != manifest.Files.size()) {
    return Fail("version.json does not decode back to itself: " + back.err.text);
  }
  return WriteFile(staging + "/version.json", text);
}

}  // namespace

Result<std::string> CheckBaseUrl(const std::string& text) {
  using R = Result<std::string>;
  std::string base = text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (text::AsciiLower(base.substr(0, 8)) != "https://") {
    return R::Failed(Fail("--base-url " + text + ": must be an https URL (the launcher fetches over HTTPS only)"));
  }
  if (base.find_first_of("?#") != std::string::npos) {
    return R::Failed(Fail("--base-url " + text + ": must not have a query or a fragment"));
  }
  Result<url::Url> parsed = url::Parse(base);
  if (parsed.err || parsed.value().host.empty()) {
    return R::Failed(Fail("--base-url " + text + ": not a URL with a host" +
                          (parsed.err ? ": " + parsed.err.text : "")));
  }
  return R::Ok(base);
}

Result<int64_t> CheckVersion(const std::string& text) {
  Result<int64_t> v = ParseVersion(text);
  if (v.err || text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) {
    return Result<int64_t>::Failed(
        Fail("--version " + text + ": not a whole number (optional sign, decimal digits)"));
  }
  return v;
}

Error CheckReleaseName(const std::string& name) {
  // The launcher's own files in the home directory: publishing one would
  // clash with the launcher's bookkeeping. Asked first, so the refusal says
  // why rather than the launcher's own report of the name.
  if (IsLauncherOwnName(name)) return Fail("the launcher keeps this name for itself");
  if (Error err = CheckItemName(name)) return err;
  if (Error err = CheckMemberName(name)) return err;
  const std::string lower = text::AsciiLower(name);
  if (lower == kLauncherName) {
    return Fail("the launcher's name, differently written; name it pelmoradin.exe");
  }
  return Error{};
}

std::string ItemPath(const std::string& hash, const std::string& fileName) {
  return "items/" + hash + "/" + fileName;
}

std::string ItemUrl(const std::string& baseUrl, const std::string& itemPath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = baseUrl + "/";
  for (const char c : itemPath) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::vector<std::string> Removals(const newVersion& previous,
                                  const std::vector<std::string>& newNames) {
  // Compared without regard to case, as Windows names are: removing "Lib"
  // after installing "lib" would delete the new folder.
  std::set<std::string> keep;
  for (const std::string& name : newNames) keep.insert(text::AsciiLower(name));
  std::set<std::string> gone;
  for (const itemToUpdate& old : previous.Files) {
    if ((old.Action == "update" || old.Action == "remove") && !keep.count(text::AsciiLower(old.Name)) &&
        !CheckReleaseName(old.Name)) {
      gone.insert(old.Name);
    }
  }
  return {gone.begin(), gone.end()};
}

std::string EncodeManifest(const newVersion& manifest) {
  using json = nlohmann::ordered_json;
  auto entry = [](const urlAndHash& e) { return json{{"url", e.URL}, {"hash", e.Hash}}; };
  json files = json::array();
  for (const itemToUpdate& item : manifest.Files) {
    files.push_back(json{{"folder", item.Folder},
                         {"action", item.Action},
                         {"name", item.Name},
                         {"download", json{{"multiarch", entry(item.Download.Multiarch)},
                                           {"amd64", entry(item.Download.Amd64)},
                                           {"x32", entry(item.Download.X32)}}}});
  }
  const json doc{{"version", manifest.Version}, {"files", files}};
  return doc.dump(2) + "\n";
}

Error Build(const BuildOptions& options, std::string& log) {
  Result<int64_t> version = CheckVersion(options.version);
  if (version.err) return version.err;
  Result<std::string> baseUrl = CheckBaseUrl(options.baseUrl);
  if (baseUrl.err) return baseUrl.err;
  Previous previous;
  if (!options.previousDir.empty()) {
    Result<Previous> read = ReadPrevious(options.previousDir);
    if (read.err) return read.err;
    previous = std::move(read.value());
    if (version.value() <= previous.manifest.Version) {
      return Fail("--version " + std::to_string(version.value()) +
                  " is not above the previous release's " +
                  std::to_string(previous.manifest.Version) +
                  ": desktops that have it would never update");
    }
  }
  if (Error err = CheckOutDir(options.outDir)) return err;

  std::string out = options.outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  const size_t slash = out.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
  std::string pattern = parent + "/." + base + ".staging-XXXXXX";
  if (!mkdtemp(pattern.data())) return SystemError("create staging folder in", parent);
  const std::string staging = pattern;
  chmod(staging.c_str(), 0755);

  Error err = BuildInto(options, baseUrl.value(), version.value(),
                        options.previousDir.empty() ? nullptr : &previous, staging, log);
  if (!err) {
    rmdir(out.c_str());  // an empty OUT_DIR gives way; a missing one is fine too
    if (rename(staging.c_str(), out.c_str()) != 0) err = SystemError("rename staging folder to", out);
  }
  if (err) RemoveTree(staging);
  return err;
}

}  // namespace pelmoradin::release
