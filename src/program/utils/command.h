// Child commands the launcher starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pelmoradin {

// A windowless child command for `path` with `args`, not started yet: the
// null device as its standard streams, our environment and working folder.
std::shared_ptr<platform::Command> Cmd(const std::string& path,
                                       const std::vector<std::string>& args);

}  // namespace pelmoradin
