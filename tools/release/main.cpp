// pelmoradin-release: publishes a release as a static server tree, and
// checks a published one as a desktop would fetch it.
//
//   pelmoradin-release build --version N --base-url https://host[:port]
//                            [--previous OLD_OUT_DIR] [--dry-run]
//                            [--allow-remove NAME]... [--allow-removals]
//                            RELEASE_DIR OUT_DIR
//   pelmoradin-release verify [--cacert FILE] https://host[:port]
//   pelmoradin-release --help | --version, COMMAND --help
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "publish.h"
#include "verify.h"

namespace {

using namespace pelmoradin::release;

constexpr const char* kBuildUsage =
    "usage: pelmoradin-release build --version N --base-url https://host[:port]\n"
    "                                [--previous OLD_OUT_DIR] [--dry-run]\n"
    "                                [--allow-remove NAME]... [--allow-removals]\n"
    "                                RELEASE_DIR OUT_DIR\n";
constexpr const char* kVerifyLine = "pelmoradin-release verify [--cacert FILE] https://host[:port]\n";
constexpr const char* kVerifyNote =
    "verify trusts the system's CAs, or those in --cacert or $CURL_CA_BUNDLE.\n";
constexpr const char* kToolUsage =
    "       pelmoradin-release --help | --version\n"
    "       pelmoradin-release COMMAND --help\n";

#ifndef PELMORADIN_RELEASE_TOOL_VERSION
#define PELMORADIN_RELEASE_TOOL_VERSION "unknown"
#endif

std::string Usage() {
  return std::string(kBuildUsage) + "       " + kVerifyLine + kToolUsage + kVerifyNote;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "pelmoradin-release: %s\n%s", why.c_str(), Usage().c_str());
  return 2;
}

// "--help" or "-h" among a command's arguments (before a "--"): the
// command's usage, on stdout, and nothing else is done.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int Help(const std::string& usage) {
  std::fputs(usage.c_str(), stdout);
  return 0;
}

// The positional arguments as a message lists them.
std::string Listed(const std::vector<std::string>& positional) {
  std::string out;
  for (const std::string& p : positional) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Splits "--name value" options from the positional arguments. `flags` take
// no value (they are recorded with the value "1"); `repeatable` options may
// be given more than once.
bool SplitArgs(const std::vector<std::string>& args, const std::vector<std::string>& names,
               std::vector<std::pair<std::string, std::string>>& options,
               std::vector<std::string>& positional, std::string& why,
               const std::vector<std::string>& flags = {},
               const std::vector<std::string>& repeatable = {}) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional, even what starts with "--".
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    bool known = false, flag = false, repeats = false;
    for (const std::string& n : names) known = known || n == name;
    for (const std::string& n : flags) flag = flag || n == name;
    for (const std::string& n : repeatable) repeats = repeats || n == name;
    if (!known && !flag) {
      why = "unknown option " + name;
      return false;
    }
    if (flag) {
      if (inline_value) {
        why = name + " takes no value";
        return false;
      }
      value = "1";
    } else if (!inline_value) {
      if (i + 1 >= args.size()) {
        why = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    for (const auto& [n, v] : options) {
      if (n == name && !repeats) {
        why = name + " given twice";
        return false;
      }
    }
    options.emplace_back(name, value);
  }
  return true;
}

std::string Option(const std::vector<std::pair<std::string, std::string>>& options,
                   const std::string& name) {
  for (const auto& [n, v] : options) {
    if (n == name) return v;
  }
  return "";
}

std::vector<std::string> Options(const std::vector<std::pair<std::string, std::string>>& options,
                                 const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : options) {
    if (n == name) values.push_back(v);
  }
  return values;
}

int RunBuild(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kBuildUsage);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--version", "--base-url", "--previous", "--allow-remove"}, options,
                 positional, why, {"--dry-run", "--allow-removals"}, {"--allow-remove"})) {
    return Usage(why);
  }
  if (Option(options, "--version").empty()) return Usage("build needs --version N");
  if (Option(options, "--base-url").empty()) return Usage("build needs --base-url https://host[:port]");
  if (positional.empty()) return Usage("build needs RELEASE_DIR and OUT_DIR");
  if (positional.size() == 1) return Usage("build needs OUT_DIR after RELEASE_DIR " + positional[0]);
  if (positional.size() > 2) {
    return Usage("build takes two folders, RELEASE_DIR and OUT_DIR; got " +
                 std::to_string(positional.size()) + ": " + Listed(positional));
  }
  BuildOptions build{Option(options, "--version"), Option(options, "--base-url"),
                     Option(options, "--previous"), positional[0], positional[1]};
  build.removals = {Options(options, "--allow-remove"), !Option(options, "--allow-removals").empty()};
  build.dryRun = !Option(options, "--dry-run").empty();
  std::string log;
  const pelmoradin::Error err = Build(build, log);
  std::fputs(log.c_str(), stdout);
  if (err) {
    std::fprintf(stderr, "pelmoradin-release: %s\nnothing was written to %s\n", err.text.c_str(),
                 build.outDir.c_str());
    return 1;
  }
  if (build.dryRun) {
    std::printf("dry run: nothing was written to %s\n", build.outDir.c_str());
    return 0;
  }
  std::string out = build.outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::printf("wrote %s/version.json (version %s)\n", out.c_str(), build.version.c_str());
  return 0;
}

int RunVerify(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(std::string("usage: ") + kVerifyLine + kVerifyNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--cacert"}, options, positional, why)) return Usage(why);
  if (positional.empty()) return Usage("verify needs the base URL");
  if (positional.size() > 1) {
    return Usage("verify takes one base URL; got " + std::to_string(positional.size()) + ": " +
                 Listed(positional));
  }
  VerifyOptions verify{positional[0], Option(options, "--cacert")};
  // libcurl leaves CURL_CA_BUNDLE to its command-line tool; honour it too.
  if (verify.caFile.empty()) {
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE")) verify.caFile = bundle;
  }
  return Verify(verify, stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("a subcommand is needed");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "build") return RunBuild(args);
  if (command == "verify") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = RunVerify(args);
    curl_global_cleanup();
    return status;
  }
  if (command == "--help" || command == "-h" || command == "help") return Help(Usage());
  if (command == "--version") {
    std::printf("pelmoradin-release %s\n", PELMORADIN_RELEASE_TOOL_VERSION);
    return 0;
  }
  return Usage("unknown subcommand " + command);
}
