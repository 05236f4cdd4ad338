// The launcher's rules where the operator gives or publishes something: the
// update server's origin (--base-url), a release's version, and the names of
// a release folder's top level. What the launcher would refuse, misread or
// keep for itself is refused here first, in the operator's English.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace pelmoradin::release {

inline constexpr const char* kLauncherName = "pelmoradin.exe";

// The base URL, by the rule the launcher's PELMORADIN_UPDATE_SERVER is
// built with (url::CheckUpdateServerOrigin): a lower-case https origin, no
// credentials, path (not even a trailing slash), query or fragment. The
// launcher appends "/version.json?v=N" to it.
Result<std::string> CheckBaseUrl(const std::string& text);

// A release version: a positive decimal number as the VERSION file prints
// it back, without sign, blanks or leading zero, up to 2^63-1.
Result<int64_t> CheckVersion(const std::string& text);

// A top-level name of the release folder as an item name: the launcher's own
// name rule, the Windows name rule of zip members, and none of the names the
// launcher keeps for itself in the home directory.
Error CheckReleaseName(const std::string& name);

// CheckReleaseName applied to the name as written and as NTFS sees it:
// the uppercase of U+017F (long s) is S and that of U+0131 (dotless i) is I,
// so on a desktop "VERſION" is the file VERSION and "pelmoradın.exe" the
// launcher, and both are refused as those names are.
Error CheckReleaseNameOnNtfs(const std::string& name);

// The launcher's rule for an item name (CheckItemName), reported in the
// operator's English: `invalid item name: "x"` where the launcher logs
// `nome de item inválido: "x"`.
Error CheckLauncherItemName(const std::string& name);

}  // namespace pelmoradin::release
