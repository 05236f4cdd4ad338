#include "commands/msi.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/args.h"
#include "cli/output.h"
#include "lib/authenticode.h"
#include "lib/files.h"
#include "lib/launcherbuild.h"
#include "lib/launcherrules.h"
#include "lib/runprogram.h"
#include "lib/taskdefinition.h"
#include "lib/wxs.h"

namespace pelmoradin::release {
namespace {

// A scratch folder removed when it goes.
struct Scratch {
  std::string path;
  ~Scratch() {
    if (!path.empty()) RemoveTree(path);
  }
};

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  std::string out = cwd ? std::string(cwd) + "/" + path : path;
  std::free(cwd);
  return out;
}

// The folder `rel` of the release (already in `home` at `index`) and every
// folder below it, parents first. Only files and folders: a link or a
// device would be read through at one moment and installed as something
// else.
Error ListHomeFolder(const std::string& releaseDir, size_t index, std::vector<PackageFolder>& home,
                     size_t& fileCount) {
  const std::string rel = home[index].path;
  const std::string dir = rel.empty() ? releaseDir : releaseDir + "/" + rel;
  Result<std::vector<std::string>> names = ListFolder(dir);
  if (names.err) return names.err;
  std::vector<std::string> folders;
  for (const std::string& name : names.value()) {
    const std::string full = dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return SystemError("stat", full);
    if (rel.empty()) {
      if (name == kLauncherName) {
        return Fail(full + ": the package's launcher is --launcher; leave pelmoradin.exe out of RELEASE_DIR");
      }
      if (Error err = CheckReleaseNameOnNtfs(name)) return Fail(full + ": " + err.text);
    }
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(rel.empty() ? name : rel + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
      home[index].files.push_back(PackageFile{name, Absolute(full)});
      ++fileCount;
    } else {
      return Fail(full + ": neither a file nor a folder (a link is not followed into a package)");
    }
  }
  for (const std::string& folder : folders) {
    home.push_back(PackageFolder{folder, {}});
    if (Error err = ListHomeFolder(releaseDir, home.size() - 1, home, fileCount)) return err;
  }
  return Error{};
}

}  // namespace

Error MakeMsi(const MsiOptions& options, std::string& log) {
  Result<int64_t> version = CheckVersion(options.version);
  if (version.err) return version.err;
  Result<std::string> productVersion = ProductVersion(version.value());
  if (productVersion.err) return productVersion.err;
  if (Error err = CheckAccount(options.account)) return err;
  if (!IsFolder(options.releaseDir)) return Fail("RELEASE_DIR " + options.releaseDir + ": not a folder");
  Result<std::string> launcher = ReadFile(options.launcher);
  if (launcher.err) return launcher.err;
  log += DescribeLauncherBuild(launcher.value());

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmoradin-msi-XXXXXX";
  if (!mkdtemp(pattern.data())) return SystemError("create a scratch folder", pattern);
  Scratch scratch{pattern};

  PackageSource source;
  source.version = version.value();
  source.account = options.account;
  source.home.push_back(PackageFolder{"", {}});
  size_t fileCount = 0;
  if (Error err = ListHomeFolder(options.releaseDir, 0, source.home, fileCount)) return err;
  // The launcher and VERSION, as the guide's first step puts them there.
  const std::string seed = scratch.path + "/seed";
  if (Error err = MakeWorldReadableFolder(seed)) return err;
  if (options.signingCert.empty()) {
    if (Error err = WriteFile(seed + "/pelmoradin.exe", launcher.value())) return err;
  } else {
    if (Error err = WriteFile(scratch.path + "/unsigned.exe", launcher.value())) return err;
    if (Error err = AuthenticodeSign(options.signingCert, scratch.path + "/unsigned.exe", seed + "/pelmoradin.exe")) {
      return err;
    }
    log += "pelmoradin.exe: Authenticode-signed with " + options.signingCert + "\n";
  }
  if (Error err = WriteFile(seed + "/VERSION", std::to_string(version.value()) + "\r\n")) return err;
  auto& top = source.home[0].files;
  top.insert(top.begin(), {PackageFile{"VERSION", seed + "/VERSION"},
                           PackageFile{kLauncherName, seed + "/pelmoradin.exe"}});
  source.taskDefinition = scratch.path + "/pelmoradin-task.xml";
  if (Error err = WriteFile(source.taskDefinition, TaskDefinition(options.account))) return err;
  Result<std::string> wxs = WixSource(source);
  if (wxs.err) return wxs.err;
  const std::string wxsPath = scratch.path + "/pelmoradin.wxs";
  if (Error err = WriteFile(wxsPath, wxs.value())) return err;

  const std::string built = scratch.path + "/pelmoradin.msi";
  if (Error err = RunChecked({"wixl", "-a", "x64", "-I", "/", "-o", built, wxsPath}, "wixl", "wixl", "/")) return err;
  std::vector<std::string> msibuild = {"msibuild", built};
  for (const std::string& row : PackageTableRows(source)) {
    msibuild.push_back("-q");
    msibuild.push_back(row);
  }
  if (Error err = RunChecked(msibuild, "msitools", "msibuild")) return err;

  std::string finished = built;
  if (!options.signingCert.empty()) {
    finished = scratch.path + "/signed.msi";
    if (Error err = AuthenticodeSign(options.signingCert, built, finished)) return err;
  }
  Result<std::string> package = ReadFile(finished);
  if (package.err) return package.err;
  const std::string out = Absolute(options.outPath);
  const size_t slash = out.rfind('/');
  if (Error err = ReplaceFile(out.substr(0, slash == 0 ? 1 : slash), out.substr(slash + 1), package.value())) {
    return err;
  }
  log += "package: version " + std::to_string(version.value()) + " (product version " + productVersion.value() +
         "), " + std::to_string(fileCount) + " files and " + std::to_string(source.home.size() - 1) +
         " folders of " + options.releaseDir + ", pelmoradin.exe, VERSION; the launcher runs as " +
         options.account + (options.signingCert.empty() ? "" : "; the package is Authenticode-signed") + "\n";
  return Error{};
}

int RunMsi(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kMsiUsage, kMsiNote);
  Options options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--launcher", "--version", "--account", "--signing-cert"}, options, positional, why)) return UsageError(why);
  if (Option(options, "--launcher").empty()) return UsageError("msi needs --launcher EXE");
  if (Option(options, "--version").empty()) return UsageError("msi needs --version N");
  if (Option(options, "--account").empty()) return UsageError("msi needs --account ACCOUNT");
  if (positional.size() != 2) return UsageError(CountError("msi", {"RELEASE_DIR", "OUT.msi"}, positional));
  MsiOptions msi{Option(options, "--launcher"), Option(options, "--version"), Option(options, "--account"),
                 positional[0], positional[1], Option(options, "--signing-cert")};
  std::string log;
  const Error err = MakeMsi(msi, log);
  if (Finish(err, log, "nothing was written to " + msi.outPath) != 0) return 1;
  std::printf("wrote %s\n", msi.outPath.c_str());
  return 0;
}

}  // namespace pelmoradin::release
