#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/log.h"
#include "core/text.h"

namespace pelmoradin {

// "Local\pelmoradin-" and 32 hex digits of the SHA-256 of the folded path:
// a path may be longer than a mutex name may be, and may hold backslashes,
// which a name may not.
Result<std::string> homeMutexName(const std::string& home) {
  using R = Result<std::string>;
  Result<std::string> folded = platform::FoldedFullPath(home);
  if (folded.err) return R::Failed(folded.err);
  platform::Sha256 sha;
  if (Error err = platform::Sha256Begin(sha)) return R::Failed(err);
  if (Error err = platform::Sha256Update(sha, folded.value())) return R::Failed(err);
  Result<std::string> digest = platform::Sha256Finish(sha);
  if (digest.err) return R::Failed(digest.err);
  return R::Ok("Local\\pelmoradin-" + text::HexLower(std::string_view(digest.value()).substr(0, 16)));
}

// Two launchers for one home directory would start two applications and
// write the same temporary files. When the mutex cannot be made at all, the
// launcher runs: keeping the application up matters more than the guard.
bool holdHomeDirectory(bool predecessorEnding) {
  Result<std::string> name = homeMutexName(BaseDir());
  if (name.err) return true;
  auto held = [&] {
    Result<bool> r = platform::HoldNamedMutex(name.value());
    return r.err || r.value();
  };
  // A launcher that starts the next one ends right after, so the next one
  // waits for that end rather than taking it for a second launcher. The
  // installed launcher is started without an argument by the hand-over
  // copy, so even a launcher without one waits a moment.
  return clock::PollUntil(held, predecessorEnding ? clock::kPredecessorWait
                                                  : clock::kOtherLauncherWait);
}

}  // namespace pelmoradin
