// `pelmoradin-release publish` and `rollback`: which of a site's releases
// desktops fetch (lib/site.h describes the site).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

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

// `pelmoradin-release publish ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunPublish(const std::vector<std::string>& args);

// `pelmoradin-release rollback ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunRollback(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
