// `pelmoradin-release sign`: signs a tree built elsewhere, as the key's
// owner does on the machine that keeps the key.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

// Signs OUT_DIR/version.json with every key and puts the signature file
// beside it in one rename (written beside it, flushed to disk, then renamed
// over any earlier one). A version.json the launcher does not decode is
// refused and nothing changes. Lines for the operator go to `log`.
Error SignTree(const std::vector<std::string>& keyPaths, const std::string& outDir,
               std::string& log);

// `pelmoradin-release sign ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunSign(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
