#include "lib/launcherrules.h"

#include <charconv>

#include "core/manifest.h"
#include "core/ntfscase.h"
#include "core/ownnames.h"
#include "core/text.h"
#include "core/url.h"
#include "lib/zipwrite.h"

namespace pelmoradin::release {

Result<std::string> CheckBaseUrl(const std::string& text) {
  if (Error err = url::CheckUpdateServerOrigin(text)) {
    return Result<std::string>::Failed(Fail("--base-url " + text + ": " + err.text));
  }
  return Result<std::string>::Ok(text);
}

Result<int64_t> CheckVersion(const std::string& text) {
  // Digits only, the first not 0: no sign, no blank, no leading zero, so the
  // number reads back as it was written ("01" and "+1" are not "1").
  const bool digits = !text.empty() && text[0] >= '1' && text[0] <= '9' &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || ec != std::errc() || end != text.data() + text.size()) {
    return Result<int64_t>::Failed(Fail("--version " + text +
                                        ": not a positive whole number (decimal digits without sign "
                                        "or leading zero, at most 9223372036854775807)"));
  }
  return Result<int64_t>::Ok(value);
}

Error CheckReleaseName(const std::string& name) {
  // The launcher's own files in the home directory: publishing one would
  // clash with the launcher's bookkeeping. Asked first, so the refusal says
  // why rather than the launcher's own report of the name.
  if (IsLauncherOwnName(name)) return Fail("the launcher keeps this name for itself");
  if (Error err = CheckLauncherItemName(name)) return err;
  if (Error err = CheckMemberName(name)) return err;
  const std::string lower = text::AsciiLower(name);
  if (lower == kLauncherName) {
    return Fail("the launcher's name, differently written; name it pelmoradin.exe");
  }
  return Error{};
}

Error CheckReleaseNameOnNtfs(const std::string& name) {
  if (Error err = CheckReleaseName(name)) return err;
  return CheckReleaseName(ntfs::UpCaseName(name));
}

Error CheckLauncherItemName(const std::string& name) {
  if (CheckItemName(name)) return Fail("invalid item name: \"" + name + "\"");
  return Error{};
}

}  // namespace pelmoradin::release
