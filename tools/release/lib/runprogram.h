// Running another program of the operator's machine (wixl, msibuild,
// osslsigncode) and keeping what it printed, for the error that names it.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

// What a program printed (standard output and error, interleaved as written)
// and how it ended.
struct ProgramRun {
  int status = -1;   // its exit status; -1 when a signal ended it
  std::string output;
};

// Runs argv[0] (looked up in PATH) with the arguments, in the folder `cwd`
// (this process's own when empty), standard input from the null device, and
// waits for its end. An error only when it could not
// be started at all ("wixl: not found (apt-get install wixl)" when
// `package` names the Debian package that has it); a program that ran and
// failed is a ProgramRun with its status.
Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, const std::string& package,
                              const std::string& cwd = "");

// RunProgram, and an error unless it ended with status 0: "<what> failed
// (exit status N): <its last lines>".
Error RunChecked(const std::vector<std::string>& argv, const std::string& package, const std::string& what,
                 const std::string& cwd = "");

}  // namespace pelmoradin::release
