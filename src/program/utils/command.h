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

// Starts `cmd` with `start` (platform::Start; the tests put a first try of
// their own in front of it). Under Wine a start now and then fails in the new
// process's own set-up, before any of its code runs (kChildSetUpFailed, about
// one start in several thousand): such a start is tried once more, after
// kStartRetryPause, and the second outcome is the answer. Every other error
// is the answer at once: a missing or broken executable fails the same way
// every time.
Error StartChild(platform::Command& cmd, Error (*start)(platform::Command&) = platform::Start);

}  // namespace pelmoradin
