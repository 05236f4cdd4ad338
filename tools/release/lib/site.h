// A site: the one folder an update server serves, holding every release
// that was built into it, and the commands that change which one desktops
// see (`publish`, `rollback`) or drop old ones (`prune`).
//
//   SITE/items/<sha256>/<file>      the item store, shared by every release:
//                                   a file is written once, under the hash of
//                                   its bytes, and never changed afterwards
//   SITE/releases/<N>/version.json  release N's manifest (and its
//                 version.json.sig  signatures, when signed); item URLs are
//                                   the base URL + "/items/<sha256>/<file>"
//   SITE/version.json               what desktops fetch: a copy of the
//   SITE/version.json.sig           published release's files, each replaced
//                                   in one rename
//   SITE/history                    one line per publish or rollback
//   SITE/.lock                      held by the command that changes the site
//
// The web server's root is SITE itself; it serves version.json,
// version.json.sig and items/ and nothing else (releases/, history and the
// lock are the operator's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "lib/files.h"

namespace pelmoradin::release {

inline constexpr const char* kHistoryName = "history";

// The site's lock, held while it is open. Every command that writes the site
// takes it, so it is the only writer and whatever staging folder it finds is
// a leftover of a command that was killed.
struct SiteLock {
  UniqueFd fd;
};

// Takes the site's lock without waiting: another command holding it is
// refused ("SITE is in use by another pelmoradin-release command ...").
Result<SiteLock> LockSite(const std::string& site);

// A site, or a folder that may become one: a missing or empty folder is made
// a site (items/ and releases/, 0755); a folder that holds anything else is
// refused, so a release never lands among other files.
Error PrepareSite(const std::string& site);

// Whether `site` has the layout of a site (items/ and releases/ folders).
Error CheckIsSite(const std::string& site);

// The releases of a site, ascending: the folders of releases/ named as a
// version (a positive decimal number without leading zero).
Result<std::vector<int64_t>> SiteReleases(const std::string& site);

// The version of the manifest the site serves; 0 when nothing is published.
Result<int64_t> PublishedVersion(const std::string& site);

// SITE/releases/<version>.
std::string ReleaseDir(const std::string& site, int64_t version);

// Removes the staging folders (".<N>.staging-XXXXXX") that builds killed
// before they finished left in releases/; a dry run names them only. Called
// with the lock held (or for a dry run, which removes nothing).
void RemoveStaleReleaseStaging(const std::string& site, bool dryRun, std::string& log);

// `publish SITE N`: release N's version.json.sig (or its absence) and then
// its version.json become what the site serves, each in one rename; a line
// goes to the history. Refused, with nothing switched, when N is below the
// published release (that is a rollback), when the release is not in the
// site, or when any of its items is missing from the store or damaged.
Error Publish(const std::string& site, const std::string& versionText, std::string& log);

// `rollback SITE [N]`: the same switch back to release N, which must be below
// the published one; without N, to the release published last before the
// current one that is below it (from the history).
Error Rollback(const std::string& site, const std::string& versionText, std::string& log);

// `prune --keep K SITE`: keeps the K newest releases and the published one,
// removes the other releases' manifests, and then every file of the store
// that no kept release needs (their items, and the file that proves each of
// their removals).
Error Prune(const std::string& site, const std::string& keepText, std::string& log);

}  // namespace pelmoradin::release
