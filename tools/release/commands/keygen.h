// `pelmoradin-release keygen`: a new release key pair, as two PEM files.
#pragma once

#include <string>
#include <vector>

namespace pelmoradin::release {

// `pelmoradin-release keygen ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunKeygen(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
