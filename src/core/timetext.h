// The current local time as the failure report writes it, and the zone
// abbreviation behind it. Only OS-independent code.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/logline.h"

namespace pelmoradin {

// A Windows time-zone name with its standard and daylight abbreviations.
struct ZoneAbbreviations {
  const char* name;
  const char* standard;
  const char* daylight;
};

// The generated table (zonetable.cpp), sorted by name in byte order.
extern const ZoneAbbreviations kZoneTable[];
extern const size_t kZoneTableSize;

// The table row for a Windows zone name (exact, case-sensitive), or null.
const ZoneAbbreviations* FindZone(std::string_view windowsName);

// The local zone as Windows describes it.
struct LocalZone {
  bool known = false;  // false: the zone could not be read, so UTC is used
  std::string standardName;
  std::string daylightName;
  bool daylight = false;  // daylight time is in effect at the reading
  int offsetMinutes = 0;  // local time minus UTC
};

// "-0700": sign (plus for zero), hours and minutes, no colon.
std::string FormatOffset(int offsetMinutes);

// The abbreviation for `zone`. `row` is its table row, found by the standard
// name or, failing that, through the zone's English registry key; without a
// row the capital letters A-Z of the zone's name are used, and without
// those the numeric offset.
std::string ZoneAbbreviation(const LocalZone& zone, const ZoneAbbreviations* row);

// "2006-01-02 15:04:05.123 -0700 MST m=+12.000000345": the fraction only
// when it is not zero (trailing zeros dropped); `sinceStart` is the
// monotonic time since the process started.
std::string FormatTimeText(const CivilTime& local, int offsetMinutes, std::string_view abbreviation,
                           std::chrono::nanoseconds sinceStart);

}  // namespace pelmoradin
