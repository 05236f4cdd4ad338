// The command line of pelmoradin-release's commands: "--name value" options
// apart from the positional arguments, and the errors a wrong count gives.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelmoradin::release {

// The options given, name and value, in the order given.
using Options = std::vector<std::pair<std::string, std::string>>;

// "--help" or "-h" among a command's arguments (before a "--"): the
// command's usage goes to stdout, and nothing else is done.
bool AsksForHelp(const std::vector<std::string>& args);

// Splits "--name value" options from the positional arguments; after "--"
// everything is positional. An option may be given once, except those named
// in `repeatable`; `flags` take no value (recorded as "1").
bool SplitArgs(const std::vector<std::string>& args, const std::vector<std::string>& names,
               Options& options, std::vector<std::string>& positional, std::string& why,
               const std::vector<std::string>& repeatable = {},
               const std::vector<std::string>& flags = {});

// An option's value; empty when it was not given.
std::string Option(const Options& options, const std::string& name);

// Every value of a repeatable option, in the order given.
std::vector<std::string> Values(const Options& options, const std::string& name);

// Arguments as a message lists them, separated by blanks.
std::string SpaceSeparated(const std::vector<std::string>& positional);

// The error for a wrong number of positional arguments, naming what is
// missing or how many came: "build needs OUT_DIR after RELEASE_DIR r",
// "verify takes one base URL; got 2: a b".
std::string CountError(const std::string& command, const std::vector<std::string>& names,
                       const std::vector<std::string>& positional);

}  // namespace pelmoradin::release
