// `pelmoradin-release msi`: a Windows Installer package that sets up a
// desktop's home directory as docs/install.md does by hand (lib/wxs.h says
// what the package does on install, repair, upgrade and removal).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

struct MsiOptions {
  std::string launcher;     // pelmoradin.exe, built for the desktops' server
  std::string version;      // the release's number, as given
  std::string account;      // the account that runs the launcher
  std::string releaseDir;   // laid out like a home directory
  std::string outPath;      // the package to write
  // A code-signing certificate and its key (lib/authenticode.h), or empty:
  // the launcher is signed before it goes in, and the package itself.
  std::string signingCert = {};
};

// Writes the package to outPath in one rename (nothing is left there after
// an error), with wixl and msibuild, in a scratch folder under $TMPDIR that
// is removed before it returns. Lines for the operator go to `log`.
Error MakeMsi(const MsiOptions& options, std::string& log);

// `pelmoradin-release msi ARGS...`: its exit status (0; 1 after an error;
// 2, with the usage, for a command line it cannot take).
int RunMsi(const std::vector<std::string>& args);

}  // namespace pelmoradin::release
