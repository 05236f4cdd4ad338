// pelmoradin-release: publishes a release as a static server tree, and
// checks a published one as a desktop would fetch it.
//
//   pelmoradin-release build --version N --base-url https://host/path
//                            [--previous OLD_OUT_DIR] [--signing-key KEY ...]
//                            RELEASE_DIR OUT_DIR
//   pelmoradin-release sign --key KEY [--key KEY ...] OUT_DIR
//   pelmoradin-release keygen OUT_PREFIX
//   pelmoradin-release verify [--cacert FILE] [--public-key PUB ...] https://host/path
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "publish.h"
#include "signing.h"
#include "verify.h"

namespace {

using namespace pelmoradin::release;

constexpr const char* kUsage =
    "usage: pelmoradin-release build --version N --base-url https://host/path\n"
    "                                [--previous OLD_OUT_DIR] [--signing-key KEY ...]\n"
    "                                RELEASE_DIR OUT_DIR\n"
    "       pelmoradin-release sign --key KEY [--key KEY ...] OUT_DIR\n"
    "       pelmoradin-release keygen OUT_PREFIX\n"
    "       pelmoradin-release verify [--cacert FILE] [--public-key PUB ...] https://host/path\n"
    "verify trusts the system's CAs, or those in --cacert or $CURL_CA_BUNDLE.\n"
    "Keys are PEM files of P-256 keys (openssl ecparam -name prime256v1 -genkey -noout).\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "pelmoradin-release: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Splits "--name value" options from the positional arguments. An option
// may be given once, except those named in `repeatable`.
bool SplitArgs(const std::vector<std::string>& args, const std::vector<std::string>& names,
               std::vector<std::pair<std::string, std::string>>& options,
               std::vector<std::string>& positional, std::string& why,
               const std::vector<std::string>& repeatable = {}) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || a == "--") {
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
    bool known = false;
    for (const std::string& n : names) known = known || n == name;
    if (!known) {
      why = "unknown option " + name;
      return false;
    }
    if (!inline_value) {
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
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--version", "--base-url", "--previous", "--signing-key"}, options, positional,
                 why, {"--signing-key"})) {
    return Usage(why);
  }
  if (Option(options, "--version").empty()) return Usage("build needs --version N");
  if (Option(options, "--base-url").empty()) return Usage("build needs --base-url https://host/path");
  if (positional.size() != 2) return Usage("build needs RELEASE_DIR and OUT_DIR");
  BuildOptions build{Option(options, "--version"), Option(options, "--base-url"),
                     Option(options, "--previous"), positional[0], positional[1],
                     Values(options, "--signing-key")};
  std::string log;
  const pelmoradin::Error err = Build(build, log);
  std::fputs(log.c_str(), stdout);
  if (err) {
    std::fprintf(stderr, "pelmoradin-release: %s\nnothing was written to %s\n", err.text.c_str(),
                 build.outDir.c_str());
    return 1;
  }
  std::string out = build.outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::printf("wrote %s/version.json (version %s)\n", out.c_str(), build.version.c_str());
  return 0;
}

int RunSign(const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--key"}, options, positional, why, {"--key"})) return Usage(why);
  if (Values(options, "--key").empty()) return Usage("sign needs --key KEY");
  if (positional.size() != 1) return Usage("sign needs OUT_DIR");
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
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {}, options, positional, why)) return Usage(why);
  if (positional.size() != 1) return Usage("keygen needs OUT_PREFIX");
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
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--cacert", "--public-key"}, options, positional, why, {"--public-key"})) {
    return Usage(why);
  }
  if (positional.size() != 1) return Usage("verify needs the base URL");
  VerifyOptions verify{positional[0], Option(options, "--cacert"), Values(options, "--public-key")};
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
  if (command == "sign") return RunSign(args);
  if (command == "keygen") return RunKeygen(args);
  if (command == "verify") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = RunVerify(args);
    curl_global_cleanup();
    return status;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return Usage("unknown subcommand " + command);
}
