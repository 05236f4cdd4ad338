// Prints the launcher's current local time text (the one its failure report
// ends with) and the zone facts behind it, one per line:
//   TEXT / standard name / daylight name / daylight 0|1 / offset minutes
#include "platform/platform.h"
#include "program/utils/log.h"

int wmain(int, wchar_t**) {
  using namespace pelmoradin;
  const std::string text = LocalTimeText();
  const platform::ZonedTime now = platform::LocalZonedNow();
  platform::WriteStdout(text + "\n" + now.zone.standardName + "\n" + now.zone.daylightName +
                        "\n" + (now.zone.daylight ? "1" : "0") + "\n" +
                        std::to_string(now.zone.offsetMinutes) + "\n");
  return 0;
}
