#include "program/utils/log.h"

#include <atomic>
#include <mutex>

#include "program/getenv/getenv.h"
#include "platform/platform.h"
#include "core/logline.h"
#include "core/path.h"
#include "core/timetext.h"

namespace pelmoradin {
namespace {

std::atomic<bool> logFileOn{false};
// Both threads write: the lock keeps one line per write, in the order the
// lines were made, and lets only one of them move the file aside.
std::mutex logFileLock;
ProgressFold progressFold;  // guarded by logFileLock

// Opens the file afresh for every line: the home directory is read at each
// use like every other path, no handle stays open to block an editor or a
// removal, and a process ended at any moment has its lines on disk. Two
// launchers (around a hand-over) may append at once: each write lands
// whole at the end.
// Any failure (no home directory, a read-only or locked file, a full disk)
// drops the line: the log file must never stop the launcher.
void appendToLogFile(std::string_view text) {
  if (text.empty()) return;
  const std::string home = BaseDir();
  const std::string current = path::Join({home, kLogFileName});
  Result<platform::File> file = platform::OpenForAppend(current);
  if (file.err) return;
  Result<uint64_t> size = platform::FileSize(file.value());
  if (size.err) return;
  if (ShouldRotate(size.value(), text.size())) {
    Ignore(platform::Close(file.value()), "the log file is never worth failing for");
    // When the file cannot be moved aside the line is dropped rather than
    // letting the file grow without bound.
    if (platform::Rename(current, path::Join({home, kPreviousLogFileName}))) return;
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
