// pelmoradin-release: publishes a release as a static server tree, and
// checks a published one as a desktop would fetch it.
//
//   pelmoradin-release build --version N --base-url https://host[:port]
//                            [--previous OLD_OUT_DIR] [--signing-key KEY ...]
//                            [--dry-run] [--allow-remove NAME]... [--allow-removals]
//                            RELEASE_DIR OUT_DIR | --site SITE RELEASE_DIR
//   pelmoradin-release publish SITE N
//   pelmoradin-release rollback SITE [N]
//   pelmoradin-release prune --keep N SITE
//   pelmoradin-release sign --key KEY [--key KEY ...] OUT_DIR
//   pelmoradin-release keygen OUT_PREFIX
//   pelmoradin-release verify [--cacert FILE] [--public-key PUB ...] [--deadline SECONDS]
//                             [--as-version N] https://host[:port]
//   pelmoradin-release verify --tree OUT_DIR|SITE [--release N] [--public-key PUB ...]
//   pelmoradin-release fleet [--now TIME] ACCESS_LOG...
//   pelmoradin-release --help | --version, COMMAND --help
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/build.h"
#include "commands/prune.h"
#include "commands/publish.h"
#include "commands/verify.h"
#include "lib/accesslog.h"
#include "lib/launcherrules.h"
#include "lib/signing.h"

namespace {

using namespace pelmoradin::release;

// Each command's usage line(s), without the leading "usage: " or indent.
constexpr const char* kBuildUsage =
    "pelmoradin-release build --version N --base-url https://host[:port]\n"
    "                                [--previous OLD_OUT_DIR] [--signing-key KEY ...]\n"
    "                                [--dry-run] [--allow-remove NAME]... [--allow-removals]\n"
    "                                RELEASE_DIR OUT_DIR | --site SITE RELEASE_DIR\n";
constexpr const char* kPublishUsage = "pelmoradin-release publish SITE N\n";
constexpr const char* kRollbackUsage = "pelmoradin-release rollback SITE [N]\n";
constexpr const char* kPruneUsage = "pelmoradin-release prune --keep N SITE\n";
constexpr const char* kSiteNote =
    "A site holds every release built into it (build --site) and serves one:\n"
    "publish makes release N the one desktops fetch, rollback goes back to an\n"
    "earlier one (without N: the one published before), prune --keep N removes\n"
    "all but the N newest releases and the published one, and the items only they need.\n";
constexpr const char* kSignUsage = "pelmoradin-release sign --key KEY [--key KEY ...] OUT_DIR\n";
constexpr const char* kKeygenUsage = "pelmoradin-release keygen OUT_PREFIX\n";
constexpr const char* kVerifyUsage =
    "pelmoradin-release verify [--cacert FILE] [--public-key PUB ...] [--deadline SECONDS]\n"
    "                          [--as-version N] https://host[:port]\n"
    "       pelmoradin-release verify --tree OUT_DIR|SITE [--release N] [--public-key PUB ...]\n";
constexpr const char* kFleetUsage = "pelmoradin-release fleet [--now TIME] ACCESS_LOG...\n";
constexpr const char* kFleetNote =
    "fleet reads nginx access logs (combined or the recipe's pelmoradin format;\n"
    "gzip-compressed too; - for standard input) and counts desktops per installed\n"
    "version up to --now (such as 2026-12-16T11:14:17Z; default: the latest time\n"
    "in the logs), and each item's fetches.\n";
constexpr const char* kToolUsage =
    "pelmoradin-release --help | --version\n"
    "       pelmoradin-release COMMAND --help\n";
constexpr const char* kVerifyNote =
    "verify asks for /version.json?v=N as a desktop whose VERSION is N does\n"
    "(--as-version, default 0), trusts the system's CAs, or those in --cacert or\n"
    "$CURL_CA_BUNDLE, and stops after --deadline seconds in all (default 3600).\n"
    "verify --tree checks a built tree or a site on disk, --release N a site's\n"
    "release N, before it is published.\n";
constexpr const char* kKeyNote =
    "Keys are PEM files of P-256 keys (openssl ecparam -name prime256v1 -genkey -noout).\n";

#ifndef PELMORADIN_RELEASE_TOOL_VERSION
#define PELMORADIN_RELEASE_TOOL_VERSION "unknown"
#endif

std::string Usage() {
  std::string out = "usage: ";
  for (const char* line : {kBuildUsage, kPublishUsage, kRollbackUsage, kPruneUsage, kSignUsage,
                           kKeygenUsage, kVerifyUsage, kFleetUsage, kToolUsage}) {
    out += (out.size() > 7 ? "       " : "") + std::string(line);
  }
  return out + kSiteNote + kVerifyNote + kFleetNote + kKeyNote;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "pelmoradin-release: %s\n%s", why.c_str(), Usage().c_str());
  return 2;
}

// "--help" or "-h" among a command's arguments (before a "--"): the
// command's usage goes to stdout, and nothing else is done.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int Help(const char* usage, const char* note = "") {
  std::printf("usage: %s%s", usage, note);
  return 0;
}

// The positional arguments as a message lists them.
std::string Listed(const std::vector<std::string>& positional) {
  std::string out;
  for (const std::string& p : positional) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The error for a wrong number of positional arguments, naming what is
// missing or how many came: "build needs OUT_DIR after RELEASE_DIR r",
// "verify takes one base URL; got 2: a b".
std::string CountError(const std::string& command, const std::vector<std::string>& names,
                       const std::vector<std::string>& positional) {
  if (positional.size() < names.size()) {
    std::string missing;
    for (size_t i = positional.size(); i < names.size(); ++i) {
      missing += (missing.empty() ? "" : " and ") + names[i];
    }
    if (positional.empty()) return command + " needs " + missing;
    return command + " needs " + missing + " after " + names[positional.size() - 1] + " " +
           positional.back();
  }
  std::string wanted;
  for (const std::string& n : names) wanted += (wanted.empty() ? "" : " and ") + n;
  return command + " takes " + (names.size() == 1 ? "one " : "") + wanted + " only; got " +
         std::to_string(positional.size()) + ": " + Listed(positional);
}

// Splits "--name value" options from the positional arguments; after "--"
// everything is positional. An option may be given once, except those named
// in `repeatable`; `flags` take no value (recorded as "1").
bool SplitArgs(const std::vector<std::string>& args, const std::vector<std::string>& names,
               std::vector<std::pair<std::string, std::string>>& options,
               std::vector<std::string>& positional, std::string& why,
               const std::vector<std::string>& repeatable = {},
               const std::vector<std::string>& flags = {}) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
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
    bool known = false, flag = false;
    for (const std::string& n : names) known = known || n == name;
    for (const std::string& n : flags) flag = flag || n == name;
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
    bool once = true;
    for (const std::string& n : repeatable) once = once && n != name;
    for (const auto& [n, v] : options) {
      if (once && n == name) {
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

// Every value of a repeatable option, in the order given.
std::vector<std::string> Values(const std::vector<std::pair<std::string, std::string>>& options,
                                const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : options) {
    if (n == name) values.push_back(v);
  }
  return values;
}

int RunBuild(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kBuildUsage, kKeyNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--version", "--base-url", "--previous", "--signing-key", "--allow-remove", "--site"},
                 options, positional, why, {"--signing-key", "--allow-remove"},
                 {"--dry-run", "--allow-removals"})) {
    return Usage(why);
  }
  if (Option(options, "--version").empty()) return Usage("build needs --version N");
  if (Option(options, "--base-url").empty()) return Usage("build needs --base-url https://host[:port]");
  const std::string site = Option(options, "--site");
  if (!site.empty()) {
    if (positional.size() != 1) return Usage(CountError("build --site SITE", {"RELEASE_DIR"}, positional));
    positional.push_back("");
  } else if (positional.size() != 2) {
    return Usage(CountError("build", {"RELEASE_DIR", "OUT_DIR"}, positional));
  }
  BuildOptions build{Option(options, "--version"), Option(options, "--base-url"),
                     Option(options, "--previous"), positional[0], positional[1],
                     Values(options, "--signing-key")};
  build.siteDir = site;
  build.removals = {Values(options, "--allow-remove"), !Option(options, "--allow-removals").empty()};
  build.dryRun = !Option(options, "--dry-run").empty();
  std::string log;
  const pelmoradin::Error err = Build(build, log);
  std::fputs(log.c_str(), stdout);
  if (err) {
    std::fprintf(stderr, "pelmoradin-release: %s\nnothing was written to %s\n", err.text.c_str(),
                 site.empty() ? build.outDir.c_str() : site.c_str());
    return 1;
  }
  if (build.dryRun) {
    std::printf("dry run: nothing was written to %s\n", site.empty() ? build.outDir.c_str() : site.c_str());
    return 0;
  }
  std::string out = site.empty() ? build.outDir : site;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!site.empty()) {
    std::printf("wrote %s/releases/%s/version.json (version %s, not published: pelmoradin-release "
                "publish %s %s)\n", out.c_str(), build.version.c_str(), build.version.c_str(),
                out.c_str(), build.version.c_str());
    return 0;
  }
  std::printf("wrote %s/version.json (version %s)\n", out.c_str(), build.version.c_str());
  return 0;
}

// publish, rollback and prune: a site command's output, or why nothing
// was switched or removed.
int SiteResult(const pelmoradin::Error& err, const std::string& log, const std::string& site,
               const char* unchanged) {
  std::fputs(log.c_str(), stdout);
  if (err) {
    // A prune that stopped half-way has listed what it removed.
    std::fprintf(stderr, "pelmoradin-release: %s\n", err.text.c_str());
    if (log.empty()) std::fprintf(stderr, "%s %s\n", unchanged, site.c_str());
    return 1;
  }
  return 0;
}

int RunPublish(const std::vector<std::string>& args, bool rollback) {
  const char* usage = rollback ? kRollbackUsage : kPublishUsage;
  if (AsksForHelp(args)) return Help(usage, kSiteNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {}, options, positional, why)) return Usage(why);
  const char* command = rollback ? "rollback" : "publish";
  if (positional.empty() || positional.size() > 2 || (!rollback && positional.size() != 2)) {
    if (rollback && positional.size() > 2) {
      return Usage(CountError(command, {"SITE", "N"}, positional));
    }
    return Usage(CountError(command, rollback ? std::vector<std::string>{"SITE"}
                                              : std::vector<std::string>{"SITE", "N"},
                            positional));
  }
  const std::string version = positional.size() == 2 ? positional[1] : "";
  std::string log;
  const pelmoradin::Error err = rollback ? Rollback(positional[0], version, log)
                                         : Publish(positional[0], version, log);
  return SiteResult(err, log, positional[0], "nothing was switched in");
}

int RunPrune(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kPruneUsage, kSiteNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--keep"}, options, positional, why)) return Usage(why);
  if (Option(options, "--keep").empty()) return Usage("prune needs --keep N");
  if (positional.size() != 1) return Usage(CountError("prune", {"SITE"}, positional));
  std::string log;
  const pelmoradin::Error err = Prune(positional[0], Option(options, "--keep"), log);
  return SiteResult(err, log, positional[0], "nothing was removed from");
}

int RunSign(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kSignUsage, kKeyNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--key"}, options, positional, why, {"--key"})) return Usage(why);
  if (Values(options, "--key").empty()) return Usage("sign needs --key KEY");
  if (positional.size() != 1) return Usage(CountError("sign", {"OUT_DIR"}, positional));
  std::string log;
  const pelmoradin::Error err = SignTree(Values(options, "--key"), positional[0], log);
  std::fputs(log.c_str(), stdout);
  if (err) {
    std::fprintf(stderr, "pelmoradin-release: %s\nnothing was changed in %s\n", err.text.c_str(),
                 positional[0].c_str());
    return 1;
  }
  return 0;
}

int RunKeygen(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kKeygenUsage, kKeyNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {}, options, positional, why)) return Usage(why);
  if (positional.size() != 1) return Usage(CountError("keygen", {"OUT_PREFIX"}, positional));
  pelmoradin::Result<Key> key = GenerateKeyPair(positional[0]);
  if (key.err) {
    std::fprintf(stderr, "pelmoradin-release: %s\n", key.err.text.c_str());
    return 1;
  }
  std::printf("wrote %s.key (the private key: keep it offline) and %s.pub\nkey id %s\n",
              positional[0].c_str(), positional[0].c_str(), KeyIdHex(key.value().id).c_str());
  return 0;
}

int RunVerify(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kVerifyUsage, kVerifyNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--cacert", "--public-key", "--deadline", "--tree", "--release", "--as-version"},
                 options, positional, why, {"--public-key"})) {
    return Usage(why);
  }
  VerifyOptions verify;
  verify.publicKeys = Values(options, "--public-key");
  verify.treeDir = Option(options, "--tree");
  if (!verify.treeDir.empty()) {
    // A tree on disk: nothing is fetched, so the options of a fetch mean nothing.
    for (const char* online : {"--cacert", "--deadline", "--as-version"}) {
      if (!Option(options, online).empty()) return Usage(std::string(online) + " is not for --tree");
    }
    if (!positional.empty()) {
      return Usage("verify --tree takes no base URL; got " + std::to_string(positional.size()) + ": " +
                   Listed(positional));
    }
    while (verify.treeDir.size() > 1 && verify.treeDir.back() == '/') verify.treeDir.pop_back();
    if (const std::string release = Option(options, "--release"); !release.empty()) {
      const pelmoradin::Result<int64_t> version = CheckVersion(release);
      if (version.err) {
        return Usage("--release " + release + ": not a release number (decimal digits without sign "
                     "or leading zero)");
      }
      verify.treeRelease = version.value();
    }
    return Verify(verify, stdout) == 0 ? 0 : 1;
  }
  if (!Option(options, "--release").empty()) return Usage("--release is for --tree SITE only");
  if (positional.empty()) return Usage("verify needs the base URL (or --tree OUT_DIR)");
  if (positional.size() != 1) return Usage(CountError("verify", {"base URL"}, positional));
  verify.baseUrl = positional[0];
  verify.caFile = Option(options, "--cacert");
  if (const std::string as = Option(options, "--as-version"); !as.empty()) {
    // The number as the launcher writes it into the query: what a desktop
    // with that VERSION asks, never a spelling no desktop sends.
    const pelmoradin::Result<int64_t> parsed = pelmoradin::ParseVersion(as);
    if (parsed.err || std::to_string(parsed.value()) != as) {
      return Usage("--as-version takes a version as desktops send it (such as 41), not " + as);
    }
    verify.asVersion = parsed.value();
  }
  if (const std::string deadline = Option(options, "--deadline"); !deadline.empty()) {
    // Whole seconds, at least one, at most a week.
    const bool digits = deadline.size() <= 6 && deadline.find_first_not_of("0123456789") == std::string::npos;
    const long seconds = digits ? std::stol(deadline) : 0;
    if (seconds < 1 || seconds > 7 * 24 * 3600) {
      return Usage("--deadline takes whole seconds from 1 to 604800, not " + deadline);
    }
    verify.deadline = std::chrono::seconds(seconds);
  }
  // libcurl leaves CURL_CA_BUNDLE to its command-line tool; honour it too.
  if (verify.caFile.empty()) {
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE")) verify.caFile = bundle;
  }
  return Verify(verify, stdout) == 0 ? 0 : 1;
}

int RunFleet(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kFleetUsage, kFleetNote);
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--now"}, options, positional, why)) return Usage(why);
  if (positional.empty()) return Usage("fleet needs ACCESS_LOG");
  std::optional<int64_t> now;
  if (const std::string text = Option(options, "--now"); !text.empty()) {
    const pelmoradin::Result<int64_t> parsed = ParseIsoTime(text);
    if (parsed.err) return Usage(parsed.err.text);
    now = parsed.value();
  }
  FleetCounts counts;
  if (const pelmoradin::Error err = ReadAccessLogs(positional, counts)) {
    std::fprintf(stderr, "pelmoradin-release: %s\n", err.text.c_str());
    return 1;
  }
  if (!now && counts.latest == INT64_MIN) {
    std::fprintf(stderr, "pelmoradin-release: no access log line in %s: give --now\n",
                 Listed(positional).c_str());
    return 1;
  }
  const std::string report =
      FleetReport(counts, now.value_or(counts.latest), now ? "--now" : "the latest time in the logs");
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("a subcommand is needed");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "build") return RunBuild(args);
  if (command == "publish") return RunPublish(args, false);
  if (command == "rollback") return RunPublish(args, true);
  if (command == "prune") return RunPrune(args);
  if (command == "sign") return RunSign(args);
  if (command == "keygen") return RunKeygen(args);
  if (command == "fleet") return RunFleet(args);
  if (command == "verify") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = RunVerify(args);
    curl_global_cleanup();
    return status;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("pelmoradin-release %s\n", PELMORADIN_RELEASE_TOOL_VERSION);
    return 0;
  }
  return Usage("unknown subcommand " + command);
}
