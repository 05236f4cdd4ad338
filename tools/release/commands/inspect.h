// `pelmoradin-release inspect`: what a launcher was built with, read from
// the program itself (its version resource and its build record).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

// The lines `inspect` prints for the launcher at `path`: its version, the
// update server it asks and the release keys it trusts.
Error InspectLauncher(const std::string& path, std::string& log);

// `pelmoradin-release inspect ARGS...`: its exit status (0; 1 after an
// error; 2, with the usage, for a command line it cannot take).
int RunInspect(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
