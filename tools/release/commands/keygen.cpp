#include "commands/keygen.h"

#include <cstdio>

#include "cli/args.h"
#include "cli/output.h"
#include "lib/signing.h"

namespace pelmoradin::release {

int RunKeygen(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kKeygenUsage, kKeyNote);
  Options options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {}, options, positional, why)) return UsageError(why);
  if (positional.size() != 1) return UsageError(CountError("keygen", {"OUT_PREFIX"}, positional));
  Result<Key> key = GenerateKeyPair(positional[0]);
  if (key.err) return Finish(key.err, "");
  std::printf("wrote %s.key (the private key: keep it offline) and %s.pub\nkey id %s\n",
              positional[0].c_str(), positional[0].c_str(), KeyIdHex(key.value().id).c_str());
  return 0;
}

}  // namespace pelmoradin::release
