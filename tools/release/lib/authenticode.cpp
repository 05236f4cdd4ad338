#include "lib/authenticode.h"

#include <vector>

#include "lib/runprogram.h"

namespace pelmoradin::release {
namespace {

// osslsigncode's verdict for a file without a signature.
constexpr const char* kNoSignature = "No signature found";

// The lines of osslsigncode's output that say why a check failed, without
// the digests and certificate dumps around them.
std::string Reasons(const std::string& output) {
  std::string out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const bool telling = line.find("MISMATCH") != std::string::npos || line.find("Error") != std::string::npos ||
                         line.find("error") != std::string::npos || line.find("Failed") == 0 ||
                         line.find("failed") != std::string::npos;
    if (telling && out.find(line) == std::string::npos) out += (out.empty() ? "" : "; ") + line;
  }
  return out.empty() ? "osslsigncode verify failed" : out;
}

}  // namespace

Error AuthenticodeSign(const std::string& signingCert, const std::string& in, const std::string& out) {
  return RunChecked({"osslsigncode", "sign", "-certs", signingCert, "-key", signingCert, "-h", "sha256", "-n",
                     "pelmoradin", "-in", in, "-out", out},
                    "osslsigncode", "osslsigncode sign " + in);
}

Result<AuthenticodeState> AuthenticodeVerify(const std::string& path, const std::string& caFile) {
  using R = Result<AuthenticodeState>;
  std::vector<std::string> argv = {"osslsigncode", "verify", "-in", path};
  if (!caFile.empty()) {
    argv.push_back("-CAfile");
    argv.push_back(caFile);
  }
  Result<ProgramRun> run = RunProgram(argv, "osslsigncode");
  if (run.err) return R::Failed(run.err);
  if (run.value().status == 0) return R::Ok(AuthenticodeState::Verified);
  if (run.value().output.find(kNoSignature) != std::string::npos) return R::Ok(AuthenticodeState::Unsigned);
  return R::Failed(Fail("Authenticode signature does not verify: " + Reasons(run.value().output)));
}

}  // namespace pelmoradin::release
