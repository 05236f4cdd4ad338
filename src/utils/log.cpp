#include "utils/log.h"

#include "platform/platform.h"
#include "utils/logline.h"
#include "utils/timetext.h"

namespace pelmoradin {

void Log(std::string_view message) {
  platform::WriteStderr(FormatLogLine(platform::LocalNow(), message));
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
    if (!key.err) row = FindZone(key.value);
  }
  return FormatTimeText(now.local, now.zone.offsetMinutes, ZoneAbbreviation(now.zone, row),
                        platform::SinceStart());
}

void Print(std::string_view text) { platform::WriteStdout(text); }

}  // namespace pelmoradin
