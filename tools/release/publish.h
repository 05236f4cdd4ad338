// `pelmoradin-release build`: a release folder laid out like a home
// directory becomes a static server tree (version.json and the items).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/error.h"

namespace pelmoradin::release {

inline constexpr const char* kLauncherName = "pelmoradin.exe";

struct BuildOptions {
  std::string version;      // as given on the command line
  std::string baseUrl;      // https://host/path
  std::string previousDir;  // the previous release's tree, or empty
  std::string releaseDir;
  std::string outDir;
  std::vector<std::string> signingKeys;  // private key files; none: no version.json.sig
};

// The base URL, checked and without trailing slashes: https only, a host,
// no query or fragment (the launcher appends "/version.json?v=N" to it).
Result<std::string> CheckBaseUrl(const std::string& text);

// A version number: optional sign and decimal digits, in the signed 64-bit
// range (the VERSION file's own rule).
Result<int64_t> CheckVersion(const std::string& text);

// A top-level name of the release folder as an item name: the launcher's own
// name rule, the Windows name rule of zip members, and none of the names the
// launcher keeps for itself in the home directory.
Error CheckReleaseName(const std::string& name);

// Where an item's bytes live in the tree, relative to its root: the hash
// names the folder, so a URL never changes meaning and may be cached for
// ever ("items/<sha256>/lib.zip").
std::string ItemPath(const std::string& hash, const std::string& fileName);

// The URL of a tree path under the base URL, each path element
// percent-encoded (RFC 3986 unreserved characters stay as they are).
std::string ItemUrl(const std::string& baseUrl, const std::string& itemPath);

// The `remove` items a new release needs: every update item of the previous
// manifest that the new release no longer has, and the previous `remove`
// items still absent (a desktop may skip releases, and only the latest
// manifest is ever applied). Names compare without regard to case, as on
// Windows. Sorted by name, each once.
std::vector<std::string> Removals(const newVersion& previous,
                                  const std::vector<std::string>& newNames);

// The manifest text: the launcher's shape with every key written
// (multiarch and x32 empty, the content under amd64), two-space indented.
std::string EncodeManifest(const newVersion& manifest);

// Makes the tree in a staging folder beside outDir, then renames it into
// place; on any error nothing is left behind. With signing keys the tree
// holds version.json.sig too, made in the staging folder like the rest. outDir must not exist or be
// an empty folder. Progress lines go to `log`.
Error Build(const BuildOptions& options, std::string& log);

}  // namespace pelmoradin::release
