#include "lib/launcherbuild.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/peresource.h"
#include "lib/files.h"

namespace pelmoradin::release {
namespace {

constexpr uint16_t kBuildRecordId = 1;
constexpr std::string_view kRecordHeader = "pelmoradin-build 1";
constexpr std::string_view kServerField = "update-server ";
constexpr std::string_view kKeyField = "release-key ";

bool IsKeyId(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

Result<LauncherBuild> ReadLauncherBuild(std::string_view image) {
  using R = Result<LauncherBuild>;
  Result<std::string> record = peresource::Find(image, peresource::kTypeRcdata, kBuildRecordId);
  if (record.err) return R::Failed(record.err);
  LauncherBuild build;
  std::string_view text = record.value();
  size_t lineNumber = 0;
  bool sawServer = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return R::Failed(Fail("build record: no line feed at the end"));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNumber;
    const std::string bad = "build record: line " + std::to_string(lineNumber);
    if (lineNumber == 1) {
      if (line != kRecordHeader) return R::Failed(Fail(bad));
    } else if (line.substr(0, kServerField.size()) == kServerField && !sawServer) {
      build.updateServer = std::string(line.substr(kServerField.size()));
      sawServer = true;
    } else if (line.substr(0, kKeyField.size()) == kKeyField && IsKeyId(line.substr(kKeyField.size()))) {
      build.keyIds.emplace_back(line.substr(kKeyField.size()));
    } else {
      return R::Failed(Fail(bad));
    }
  }
  if (!sawServer) return R::Failed(Fail("build record: no update server"));
  return R::Ok(std::move(build));
}

Error CheckLauncherBuild(const std::string& releaseDir, const std::string& baseUrl,
                         const std::vector<Key>& keys, std::string& log) {
  const std::string path = releaseDir + "/pelmoradin.exe";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Error{};  // no launcher in this release
  Result<std::string> image = ReadFile(path);
  if (image.err) return image.err;
  Result<LauncherBuild> build = ReadLauncherBuild(image.value());
  if (build.err) {
    log += "pelmoradin.exe: no build record to check its update server and release keys against (" +
           build.err.text + ")\n";
    return Error{};
  }
  const LauncherBuild& launcher = build.value();
  if (launcher.updateServer != baseUrl) {
    return Fail("pelmoradin.exe was built for the update server " + launcher.updateServer +
                ", not --base-url " + baseUrl + ": desktops that take it would ask that server from then on "
                "(build it with -DPELMORADIN_UPDATE_SERVER=" + baseUrl + ")");
  }
  std::vector<std::string> signing;
  for (const Key& key : keys) signing.push_back(KeyIdHex(key.id));
  if (launcher.keyIds.empty() && !signing.empty()) {
    return Fail("pelmoradin.exe holds no release keys, but the release is signed (key " +
                Joined(signing) + "): desktops that take it would accept unsigned manifests "
                "(build it with -DPELMORADIN_RELEASE_KEYS naming the signing keys' public halves)");
  }
  if (!launcher.keyIds.empty() && signing.empty()) {
    return Fail("pelmoradin.exe holds release keys (" + Joined(launcher.keyIds) +
                "), but the release is not signed: desktops that take it would refuse it and every "
                "release after it (add --signing-key)");
  }
  for (const std::string& id : launcher.keyIds) {
    if (std::find(signing.begin(), signing.end(), id) == signing.end()) {
      return Fail("pelmoradin.exe holds the release key " + id +
                  ", which does not sign this release (signing keys: " + Joined(signing) +
                  "): sign with every key the launcher holds, or build it with the signing keys");
    }
  }
  log += DescribeLauncherBuild(image.value());
  return Error{};
}

std::string DescribeLauncherBuild(std::string_view image) {
  Result<LauncherBuild> build = ReadLauncherBuild(image);
  if (build.err) {
    return "pelmoradin.exe: no build record to check its update server and release keys against (" +
           build.err.text + ")\n";
  }
  const LauncherBuild& launcher = build.value();
  return "pelmoradin.exe: built for " + launcher.updateServer +
         (launcher.keyIds.empty() ? std::string(", no release keys")
                                  : ", release keys " + Joined(launcher.keyIds)) +
         "\n";
}

}  // namespace pelmoradin::release
