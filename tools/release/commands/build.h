// `pelmoradin-release build`: a release folder laid out like a home
// directory becomes a static server tree (version.json and the items).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "lib/plan.h"

namespace pelmoradin::release {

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
  // A site (lib/site.h) the release is built into instead of outDir, or empty.
  std::string siteDir = {};
  // Where the plan goes as JSON as well (PlanJson), or nowhere.
  std::string* planJson = nullptr;
  // A code-signing certificate and its key (lib/authenticode.h), or empty:
  // the release's pelmoradin.exe is published Authenticode-signed with it
  // (the release folder's own file is left as it is).
  std::string signingCert = {};
  // Staged for signing elsewhere (`sign` on the machine that keeps the
  // keys): no version.json.sig now, but its launcher is checked against the
  // keys that will sign it, the site's or publicKeys.
  bool signLater = false;
  std::vector<std::string> publicKeys = {};  // with signLater and outDir
};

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
// site's lock. siteDir must be a site (made by `init`); its policy
// (lib/sitepolicy.h) decides the base URL (baseUrl may be empty) and which
// keys must sign.
Error Build(const BuildOptions& options, std::string& log);

// `pelmoradin-release build ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunBuild(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
