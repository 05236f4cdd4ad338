#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "core/path.h"

namespace pelmoradin {

Result<int64_t> currentVersion() {
  Result<std::string> content = platform::ReadWholeFile(path::Join({BaseDir(), "VERSION"}));
  if (content.err) return Result<int64_t>::Failed(content.err);
  return ParseVersion(content.value());
}

Result<newVersion> checkNewVersion(int64_t version) {
  const std::string target = std::string(UpdateServer()) + "/version.json?v=" + std::to_string(version);
  Result<platform::HttpResponse> response = platform::HttpGet(target);
  if (response.err) return Result<newVersion>::Failed(response.err);
  platform::HttpResponse& body = response.value();
  // Decoded as it arrives, within the manifest's bounds on items and bytes.
  return DecodeManifestFrom(
      [&body](char* buffer, size_t size) { return platform::HttpRead(body, buffer, size); });
}

Error setNewVersion(const newVersion& manifest) {
  const std::string target = path::Join({BaseDir(), "VERSION"});
  const std::string temporary = target + ".updater_tmp";
  {
    Result<platform::File> f = platform::Create(temporary, platform::kFileMode);
    if (f.err) return f.err;
    Result<size_t> w = platform::Write(f.value(), std::to_string(manifest.Version));
    if (w.err) return w.err;
    if (Error err = platform::Sync(f.value())) return err;
    if (Error err = platform::Close(f.value())) return err;
  }
  // A read-only VERSION cannot be renamed over; the number must be recorded
  // all the same, or every check would repeat the whole run.
  Ignore(platform::Chmod(target, platform::kFileMode),
         "a read-only VERSION only makes the rename fail, which is reported");
  if (Error err = platform::Rename(temporary, target)) {
    Ignore(platform::RemoveFile(temporary), "a leftover is rewritten by the next recording");
    return err;
  }
  return {};
}

}  // namespace pelmoradin
