#include "program/utils/log.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "program/getenv/getenv.h"
#include "platform/platform.h"
#include "core/logline.h"
#include "core/path.h"
#include "core/text.h"
#include "core/timetext.h"
#include "program/utils/fileio.h"

namespace pelmoradin {
namespace {

std::atomic<bool> logFileOn{false};
// Both threads write: the lock keeps one line per write, in the order the
// lines were made, and lets only one of them move the file aside.
std::mutex logFileLock;
ProgressFold progressFold;  // guarded by logFileLock

// How long a line waits for another process's line; past it, the line is
// written without the lock and without a rotation.
constexpr std::chrono::milliseconds kLogLockWait{2'000};

// The name of the lock that every process writing the log file of `home`
// takes for each line: the launcher, the hand-over copy beside it, and a
// second launcher that is refused but logs why. "pelmoradin-log-" and 32 hex
// digits of the SHA-256 of the folded path (a mutex name may hold no
// backslash); "" when it cannot be made. Guarded by logFileLock.
const std::string& logLockName(const std::string& home) {
  static std::string forHome;
  static std::string name;
  if (!name.empty() && forHome == home) return name;
  forHome = home;
  name.clear();
  Result<std::string> folded = platform::FoldedFullPath(home);
  if (folded.err) return name;
  platform::Sha256 sha;
  if (platform::Sha256Begin(sha) || platform::Sha256Update(sha, folded.value())) return name;
  Result<std::string> digest = platform::Sha256Finish(sha);
  if (!digest.err) {
    name = "pelmoradin-log-" + text::HexLower(std::string_view(digest.value()).substr(0, 16));
  }
  return name;
}

// Moves the full log aside. The rename fails while another program holds the
// file without delete sharing (a viewer, an editor, a backup); then the
// content is copied aside and the file emptied in place, which that
// program's sharing allows whenever it lets the launcher write at all. When
// even the copy fails (the older file held too), the file is emptied all the
// same: the newest lines matter more than the oldest. False when the file
// could be neither moved nor emptied; the next line tries again.
bool rotateLogFile(const std::string& current, const std::string& previous) {
  if (!platform::Rename(current, previous)) return true;
  Ignore(CopyFile(current, previous), "the older lines are lost rather than the newer ones");
  Result<platform::File> emptied = platform::Create(current, platform::kFileMode);
  return !emptied.err;
}

// Opens the file afresh for every line: the home directory is read at each
// use like every other path, no handle stays open to block an editor or a
// removal, and a process ended at any moment has its lines on disk.
// Several processes may append at once: each write lands whole at the end,
// and the size check, a rotation and the write happen under a lock the
// processes share, so two of them never both move the same full file (the
// second would move the first one's fresh file over the one just kept).
// Any failure (no home directory, a read-only or locked file, a full disk)
// drops the line: the log file must never stop the launcher.
void appendToLogFile(std::string_view text) {
  if (text.empty()) return;
  const std::string home = BaseDir();
  const std::string current = path::Join({home, kLogFileName});
  struct SharedLock {
    platform::KernelHandle mutex;  // invalid when not taken
    ~SharedLock() { platform::UnlockNamedMutex(mutex); }
  } shared;
  // A lock that cannot be made at all leaves this process on its own, as
  // before there was one; a lock another process keeps past the wait only
  // holds the rotation back until a later line.
  bool mayRotate = true;
  if (const std::string& name = logLockName(home); !name.empty()) {
    Result<platform::KernelHandle> locked = platform::LockNamedMutex(name, kLogLockWait);
    if (!locked.err) {
      shared.mutex = std::move(locked.value());
      mayRotate = shared.mutex.Valid();
    }
  }
  Result<platform::File> file = platform::OpenForAppend(current);
  if (file.err) return;
  Result<uint64_t> size = platform::FileSize(file.value());
  if (size.err) return;
  if (mayRotate && ShouldRotate(size.value(), text.size())) {
    Ignore(platform::Close(file.value()), "the log file is never worth failing for");
    if (!rotateLogFile(current, path::Join({home, kPreviousLogFileName}))) return;
    file = platform::OpenForAppend(current);
    if (file.err) return;
  }
  Ignore(platform::Write(file.value(), text), "the log file is never worth failing for");
}

}  // namespace

void UseLogFile(bool on) { logFileOn = on; }

void Log(std::string_view message) {
  const std::string line = FormatLogLine(platform::LocalNow(), message);
  platform::WriteStderr(line);
  if (!logFileOn) return;
  std::lock_guard<std::mutex> hold(logFileLock);
  appendToLogFile(line);
}

void Log(std::initializer_list<std::string_view> parts) { Log(JoinMessage(parts)); }

std::string LocalTimeText() {
  const platform::ZonedTime now = platform::LocalZonedNow();
  if (!now.zone.known) return FormatTimeText(now.local, 0, "UTC", platform::SinceStart());
  // The table is keyed by English names; a translated Windows gives its own
  // names, which lead back to the English key through the registry.
  const ZoneAbbreviations* row = FindZone(now.zone.standardName);
  if (row == nullptr) {
    Result<std::string> key =
        platform::ZoneKeyName(now.zone.standardName, now.zone.daylightName);
    if (!key.err) row = FindZone(key.value());
  }
  return FormatTimeText(now.local, now.zone.offsetMinutes, ZoneAbbreviation(now.zone, row),
                        platform::SinceStart());
}

void Print(std::string_view text) {
  platform::WriteStdout(text);
  if (!logFileOn) return;
  std::lock_guard<std::mutex> hold(logFileLock);
  appendToLogFile(FoldForFile(progressFold, text));
}

}  // namespace pelmoradin
