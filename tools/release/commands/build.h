// `pelmoradin-release build`: a release folder laid out like a home
// directory becomes a static server tree (version.json and the items).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/error.h"
#include "lib/plan.h"

namespace pelmoradin::release {

inline constexpr const char* kLauncherName = "pelmoradin.exe";

struct BuildOptions {
  std::string version;      // as given on the command line
  std::string baseUrl;      // https://host[:port]
  std::string previousDir;  // the previous release's tree, or empty
  std::string releaseDir;
  std::string outDir;       // a tree of its own; empty with siteDir
  std::vector<std::string> signingKeys;  // private key files; none: no version.json.sig
  // Which of the removals that the plan shows may go ahead (CheckRemovals).
  RemovalPermission removals = {};
  // Print the plan and stop: nothing is written beside OUT_DIR (the items
  // are staged in a scratch folder under $TMPDIR, removed before Build
  // returns, to learn their hashes and sizes; the keys are read, not used).
  bool dryRun = false;
  // A site (site.h) the release is built into instead of outDir, or empty.
  std::string siteDir = {};
};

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

// The launcher's rule for an item name (CheckItemName), reported in the
// operator's English: `invalid item name: "x"` where the launcher logs
// `nome de item inválido: "x"`.
Error CheckLauncherItemName(const std::string& name);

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

// What a release's manifest needs from a store (a tree's or a site's
// items/): the files that prove its items, as tree paths
// ("items/<sha256>/<file>", each once: the file of every update and
// updateLauncher item, and for every remove item the file that lets the
// next release carry it), and those of its update and updateLauncher items
// that no file of the store proves ("update app.jar": missing or damaged).
struct StoreNeeds {
  int64_t version = 0;
  std::vector<std::string> files;
  std::vector<std::string> missing;
};
Result<StoreNeeds> ReleaseNeeds(const std::string& manifestDir, const std::string& storeDir);

// Makes the tree in a staging folder beside outDir, then renames it into
// place; on any error nothing is left behind. With signing keys the tree
// holds version.json.sig too, made in the staging folder like the rest.
// outDir must not exist or be an empty folder; releaseDir must not be a
// built tree. Progress lines and the plan go to `log`; a removal the
// options do not allow refuses the build (after the plan, so the log shows
// what it would have done).
// With siteDir the release goes into the site instead: planned against the
// site's newest release (previousDir must be empty), its items into the
// site's store, its manifest to SITE/releases/<N> in one rename, under the
// site's lock. A missing or empty siteDir becomes a site.
Error Build(const BuildOptions& options, std::string& log);

}  // namespace pelmoradin::release
