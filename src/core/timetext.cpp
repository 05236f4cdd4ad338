// Only OS-independent code.
#include "core/timetext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pelmoradin {

const ZoneAbbreviations* FindZone(std::string_view windowsName) {
  const ZoneAbbreviations* end = kZoneTable + kZoneTableSize;
  const ZoneAbbreviations* it =
      std::lower_bound(kZoneTable, end, windowsName,
                       [](const ZoneAbbreviations& row, std::string_view name) {
                         return std::string_view(row.name) < name;
                       });
  if (it == end || std::string_view(it->name) != windowsName) return nullptr;
  return it;
}

std::string FormatOffset(int offsetMinutes) {
  const char sign = offsetMinutes < 0 ? '-' : '+';
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d%02d", sign, magnitude / 60 % 100, magnitude % 60);
  return text;
}

std::string ZoneAbbreviation(const LocalZone& zone, const ZoneAbbreviations* row) {
  if (row != nullptr) return zone.daylight ? row->daylight : row->standard;
  const std::string& name = zone.daylight ? zone.daylightName : zone.standardName;
  std::string capitals;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') capitals.push_back(c);
  }
  if (!capitals.empty()) return capitals;
  return FormatOffset(zone.offsetMinutes);
}

std::string FormatTimeText(const CivilTime& local, int offsetMinutes, std::string_view abbreviation,
                           std::chrono::nanoseconds sinceStart) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month,
                local.day, local.hour, local.minute, local.second);
  std::string out = text;
  if (local.nanosecond != 0) {
    std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(local.nanosecond));
    std::string fraction = text;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += ' ';
  out += FormatOffset(offsetMinutes);
  out += ' ';
  out.append(abbreviation);
  const long long total = sinceStart.count() < 0 ? 0 : sinceStart.count();
  std::snprintf(text, sizeof text, " m=+%lld.%09lld", total / 1'000'000'000, total % 1'000'000'000);
  out += text;
  return out;
}

}  // namespace pelmoradin
