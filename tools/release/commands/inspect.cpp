#include "commands/inspect.h"

#include "cli/args.h"
#include "cli/output.h"
#include "lib/files.h"
#include "lib/launcherbuild.h"

namespace pelmoradin::release {

Error InspectLauncher(const std::string& path, std::string& log) {
  Result<std::string> image = ReadFile(path);
  if (image.err) return image.err;
  Result<std::string> version = ReadLauncherVersion(image.value());
  if (version.err) return Fail(path + ": " + version.err.text);
  Result<LauncherBuild> build = ReadLauncherBuild(image.value());
  log += path + ": version " + version.value() + "\n";
  if (build.err) {
    log += "no build record (" + build.err.text + "): built before launchers kept one; it checks no "
           "signature\n";
    return Error{};
  }
  log += "update server " + build.value().updateServer + "\n";
  if (build.value().keyIds.empty()) log += "no release keys: it takes unsigned manifests\n";
  for (const std::string& id : build.value().keyIds) log += "release key " + id + "\n";
  return Error{};
}

int RunInspect(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kInspectUsage);
  Options options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {}, options, positional, why)) return UsageError(why);
  if (positional.size() != 1) return UsageError(CountError("inspect", {"pelmoradin.exe"}, positional));
  std::string log;
  return Finish(InspectLauncher(positional[0], log), log);
}

}  // namespace pelmoradin::release
