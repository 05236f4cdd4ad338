#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "core/path.h"
#include "core/url.h"

namespace pelmoradin {
namespace {
// A version is at most 20 characters, with room left for blanks around it.
// A longer VERSION is no version, and is never read whole: its text would
// go into the log line of every check.
constexpr size_t kVersionFileLimit = 64;
}  // namespace

Result<int64_t> currentVersion() {
  Result<std::string> content =
      platform::ReadFileHead(path::Join({BaseDir(), "VERSION"}), kVersionFileLimit + 1);
  if (content.err) return Result<int64_t>::Failed(content.err);
  if (content.value().size() > kVersionFileLimit) {
    return Result<int64_t>::Failed(Fail("o arquivo VERSION tem mais de 64 bytes"));
  }
  return ParseVersion(content.value());
}

Result<newVersion> checkNewVersion(int64_t version) {
  const std::string target = std::string(UpdateServer()) + "/version.json?v=" + std::to_string(version);
  Result<platform::HttpResponse> response = platform::HttpGet(target);
  if (response.err) return Result<newVersion>::Failed(response.err);
  // An error page is no manifest, even one that would decode as one.
  if (response.value().status < 200 || response.value().status > 299) {
    return Result<newVersion>::Failed(
        url::GetError(response.value().url,
                      "o servidor respondeu com o status " + std::to_string(response.value().status),
                      kManifestRefused));
  }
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
