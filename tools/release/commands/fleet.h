// `pelmoradin-release fleet`: how far a release has rolled out, from the
// update server's access logs (lib/accesslog.h reads them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/accesslog.h"

namespace pelmoradin::release {

// The report: per installed version the desktops (distinct client
// addresses) seen in the two hours and the day up to `now`, each counted
// once, under the version of its last check in that span; per item (every
// path other than version.json and its signature that was served whole at
// least once) its fetches in the logs and those that did not complete.
// `nowSource` says where `now` came from.
std::string FleetReport(const FleetCounts& counts, int64_t now, const std::string& nowSource);

// `pelmoradin-release fleet ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunFleet(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
