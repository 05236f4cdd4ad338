#include "core/timetext.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmoradin {
namespace {

using std::chrono::nanoseconds;

TEST(TimeText, FractionOffsetAndMonotonicPart) {
  struct Case {
    CivilTime local;
    int offset;
    const char* abbreviation;
    long long sinceStart;
    const char* want;
  };
  const Case cases[] = {
      {{2026, 12, 15, 9, 5, 2, 0}, -360, "CST", 7'000'000'123,
       "2026-12-15 09:05:02 -0600 CST m=+7.000000123"},
      // The Windows clock's 100-ns steps: seven digits at most, zeros dropped.
      {{2026, 1, 2, 23, 59, 59, 123'456'700}, 0, "GMT", 0,
       "2026-01-02 23:59:59.1234567 +0000 GMT m=+0.000000000"},
      {{2026, 1, 2, 3, 4, 5, 500'000'000}, 660, "AEDT", 86'400'000'000'000,
       "2026-01-02 03:04:05.5 +1100 AEDT m=+86400.000000000"},
      {{999, 7, 8, 0, 0, 0, 1}, 345, "+0545", 999'999'999,
       "0999-07-08 00:00:00.000000001 +0545 +0545 m=+0.999999999"},
      {{2026, 3, 8, 1, 2, 3, 0}, -150, "NDT", 1, "2026-03-08 01:02:03 -0230 NDT m=+0.000000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimeText(c.local, c.offset, c.abbreviation, nanoseconds(c.sinceStart)), c.want);
  }
}

TEST(TimeText, Offset) {
  EXPECT_EQ(FormatOffset(0), "+0000");
  EXPECT_EQ(FormatOffset(-180), "-0300");
  EXPECT_EQ(FormatOffset(-213), "-0333");
  EXPECT_EQ(FormatOffset(765), "+1245");
  EXPECT_EQ(FormatOffset(-720), "-1200");
  EXPECT_EQ(FormatOffset(840), "+1400");
}

TEST(ZoneTable, SortedForTheBinarySearchAndComplete) {
  ASSERT_GT(kZoneTableSize, 130u);
  for (size_t i = 1; i < kZoneTableSize; ++i) {
    EXPECT_LT(std::string_view(kZoneTable[i - 1].name), std::string_view(kZoneTable[i].name))
        << kZoneTable[i].name;
  }
  for (size_t i = 0; i < kZoneTableSize; ++i) {
    EXPECT_EQ(FindZone(kZoneTable[i].name), &kZoneTable[i]);
    EXPECT_STRNE(kZoneTable[i].standard, "");
    EXPECT_STRNE(kZoneTable[i].daylight, "");
  }
}

TEST(ZoneTable, Rows) {
  struct Case {
    const char* name;
    const char* standard;
    const char* daylight;
  };
  const Case cases[] = {
      {"E. South America Standard Time", "-03", "-02"},
      {"Central Standard Time", "CST", "CDT"},
      {"AUS Eastern Standard Time", "AEST", "AEDT"},
      {"GMT Standard Time", "GMT", "BST"},
      {"Greenwich Standard Time", "GMT", "GMT"},
      {"UTC", "UTC", "UTC"},
      {"Nepal Standard Time", "+0545", "+0545"},
  };
  for (const Case& c : cases) {
    const ZoneAbbreviations* row = FindZone(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_STREQ(row->standard, c.standard) << c.name;
    EXPECT_STREQ(row->daylight, c.daylight) << c.name;
  }
  EXPECT_EQ(FindZone("central standard time"), nullptr);
  EXPECT_EQ(FindZone("Hora padrão central"), nullptr);
  EXPECT_EQ(FindZone(""), nullptr);
  EXPECT_EQ(FindZone("Zzz"), nullptr);
}

TEST(ZoneAbbreviation, TableThenCapitalsThenOffset) {
  const ZoneAbbreviations* central = FindZone("Central Standard Time");
  LocalZone zone{true, "Central Standard Time", "Central Daylight Time", false, -360};
  EXPECT_EQ(ZoneAbbreviation(zone, central), "CST");
  zone.daylight = true;
  zone.offsetMinutes = -300;
  EXPECT_EQ(ZoneAbbreviation(zone, central), "CDT");

  // No row: the capitals of the name in effect.
  LocalZone translated{true, "Hora Padrão Central", "Hora de Verão Central", false, -360};
  EXPECT_EQ(ZoneAbbreviation(translated, nullptr), "HPC");
  translated.daylight = true;
  EXPECT_EQ(ZoneAbbreviation(translated, nullptr), "HVC");

  // No capitals (Á is not A-Z): the numeric offset again.
  LocalZone lower{true, "zona Ámbar", "", false, -213};
  EXPECT_EQ(ZoneAbbreviation(lower, nullptr), "-0333");
  LocalZone empty{true, "", "", true, 317};
  EXPECT_EQ(ZoneAbbreviation(empty, nullptr), "+0517");
}

}  // namespace
}  // namespace pelmoradin
