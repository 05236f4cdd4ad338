#include "commands/sign.h"

#include "cli/args.h"
#include "cli/output.h"
#include "core/manifest.h"
#include "lib/files.h"
#include "lib/signing.h"
#include "lib/store.h"

namespace pelmoradin::release {

Error SignTree(const std::vector<std::string>& keyPaths, const std::string& outDir, std::string& log) {
  Result<std::vector<Key>> keys = ReadPrivateKeys(keyPaths);
  if (keys.err) return keys.err;
  const std::string dir = WithoutTrailingSlash(outDir);
  const std::string manifestPath = dir + "/version.json";
  Result<std::string> manifest = ReadFile(manifestPath);
  if (manifest.err) return manifest.err;
  Result<newVersion> decoded = DecodeManifest(manifest.value());
  if (decoded.err) {
    return Fail(manifestPath + ": the launcher cannot decode it: " + decoded.err.text);
  }
  // What a signature vouches for, shown before it is made: the key's owner
  // signs what they have read, not a file name.
  const size_t count = decoded.value().Files.size();
  log += "signing version " + std::to_string(decoded.value().Version) + " (" + manifestPath + "), " +
         std::to_string(count) + (count == 1 ? " item:\n" : " items:\n");
  for (const itemToUpdate& item : decoded.value().Files) {
    log += "  " + item.Action + " " + item.Name + (item.Folder ? " (folder)" : "");
    log += item.Action == "remove" ? "\n" : " sha256 " + Chosen(item).Hash + "\n";
  }
  Result<std::string> file = SignatureFile(keys.value(), manifest.value());
  if (file.err) return file.err;
  if (Error err = ReplaceFile(dir, kSignatureFileName, file.value())) return err;
  log += SignedLines(keys.value());
  log += "wrote " + dir + "/" + kSignatureFileName + " (version " + std::to_string(decoded.value().Version) +
         ", " + std::to_string(keys.value().size()) + (keys.value().size() == 1 ? " signature)\n" : " signatures)\n");
  return Error{};
}

int RunSign(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kSignUsage, kKeyNote);
  Options options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--key"}, options, positional, why, {"--key"})) return UsageError(why);
  if (Values(options, "--key").empty()) return UsageError("sign needs --key KEY");
  if (positional.size() != 1) return UsageError(CountError("sign", {"OUT_DIR"}, positional));
  std::string log;
  const Error err = SignTree(Values(options, "--key"), positional[0], log);
  return Finish(err, log, "nothing was changed in " + positional[0]);
}

}  // namespace pelmoradin::release
