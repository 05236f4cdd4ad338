// `pelmoradin-release prune`: removes a site's old releases and the items
// only they need (lib/site.h describes the site).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

// `prune --keep K SITE`: keeps the K newest releases, the published one and
// the one a canary serves (SITE/canary/version.json, as docs/operator.md
// sets a canary up), removes the other releases' manifests, and then every
// file of the store that nothing kept needs (their items, and the file that
// proves each of their removals). A dry run only lists what would go.
Error Prune(const std::string& site, const std::string& keepText, bool dryRun, std::string& log);

// `pelmoradin-release prune ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunPrune(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
