#include "getenv/getenv.h"
#include "updater/updater.h"
#include "utils/path.h"

namespace pelmoradin {
namespace {
constexpr size_t kChunk = 32 * 1024;
// A manifest is a few kilobytes. Only its first JSON value counts, so a body
// that goes on past this is cut here rather than held in memory whole.
constexpr size_t kManifestLimit = 16 * 1024 * 1024;
}  // namespace

Result<int64_t> currentVersion() {
  Result<std::string> content = platform::ReadWholeFile(path::Join({BaseDir(), "VERSION"}));
  if (content.err) return Result<int64_t>::Failed(content.err);
  return ParseVersion(content.value);
}

Result<newVersion> checkNewVersion(int64_t version) {
  const std::string target = std::string(UpdateServer()) + "/version.json?v=" + std::to_string(version);
  Result<platform::HttpResponse> response = platform::HttpGet(target);
  if (response.err) return Result<newVersion>::Failed(response.err);
  std::string body;
  std::string buffer(kChunk, '\0');
  while (body.size() < kManifestLimit) {
    Result<size_t> n = platform::HttpRead(response.value, buffer.data(), buffer.size());
    if (n.err) return Result<newVersion>::Failed(n.err);
    if (n.value == 0) break;
    body.append(buffer.data(), n.value);
  }
  return DecodeManifest(body);
}

Error setNewVersion(const newVersion& manifest) {
  const std::string target = path::Join({BaseDir(), "VERSION"});
  const std::string temporary = target + ".updater_tmp";
  {
    Result<platform::File> f = platform::Create(temporary, platform::kFileMode);
    if (f.err) return f.err;
    Result<size_t> w = platform::Write(f.value, std::to_string(manifest.Version));
    if (w.err) return w.err;
    if (Error err = platform::Sync(f.value)) return err;
    if (Error err = platform::Close(f.value)) return err;
  }
  // A read-only VERSION cannot be renamed over; the number must be recorded
  // all the same, or every check would repeat the whole run.
  platform::Chmod(target, platform::kFileMode);
  if (Error err = platform::Rename(temporary, target)) {
    platform::RemoveFile(temporary);
    return err;
  }
  return {};
}

}  // namespace pelmoradin
