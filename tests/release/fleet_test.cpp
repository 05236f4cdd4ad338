// The access log reading behind `pelmoradin-release fleet`: both log
// formats, the times, the version a check reports, and the report's counts.
#include "commands/fleet.h"
#include "lib/accesslog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmoradin::release {
namespace {

// 2026-12-16T12:00:00Z
constexpr int64_t kNoon = 1797422400;

// A combined-format line at `time` (nginx's $time_local form).
std::string Line(const std::string& client, const std::string& time, const std::string& target,
                 int status, uint64_t bytes, const std::string& tail = "") {
  return client + " - - [" + time + "] \"GET " + target + " HTTP/1.1\" " + std::to_string(status) +
         " " + std::to_string(bytes) + " \"-\" \"pelmoradin\"" + tail;
}

TEST(Fleet, TimesInTheLogAndOnTheCommandLine) {
  EXPECT_EQ(IsoTime(kNoon), "2026-12-16T12:00:00Z");
  const struct {
    const char* text;
    int64_t want;
  } logTimes[] = {
      {"16/Dec/2026:12:00:00 +0000", kNoon},
      {"16/Dec/2026:13:30:00 +0130", kNoon},
      {"16/Dec/2026:09:00:00 -0300", kNoon},
      {"01/Jan/1970:00:00:00 +0000", 0},
      {"29/Feb/2024:00:00:00 +0000", 1709164800},
  };
  for (const auto& c : logTimes) {
    Result<int64_t> t = ParseLogTime(c.text);
    ASSERT_FALSE(t.err) << c.text << ": " << t.err.text;
    EXPECT_EQ(t.value(), c.want) << c.text;
  }
  for (const char* bad : {"16/Dez/2026:12:00:00 +0000", "29/Feb/2026:00:00:00 +0000",
                          "16/Dec/2026:24:00:00 +0000", "16/Dec/2026:12:00:00 0000",
                          "16/Dec/2026:12:00:00", "6/Dec/2026:12:00:00 +0000"}) {
    EXPECT_TRUE(ParseLogTime(bad).err) << bad;
  }
  const struct {
    const char* text;
    int64_t want;
  } isoTimes[] = {
      {"2026-12-16T12:00:00Z", kNoon},
      {"2026-12-16T13:00:00+01:00", kNoon},
      {"2026-12-16T09:00:00-03:00", kNoon},
  };
  for (const auto& c : isoTimes) {
    Result<int64_t> t = ParseIsoTime(c.text);
    ASSERT_FALSE(t.err) << c.text << ": " << t.err.text;
    EXPECT_EQ(t.value(), c.want) << c.text;
    EXPECT_EQ(IsoTime(t.value()), "2026-12-16T12:00:00Z");
  }
  for (const char* bad : {"2026-12-16 12:00:00Z", "2026-12-16T12:00:00", "2026-13-16T12:00:00Z",
                          "2026-12-16T12:00:00+0100", "yesterday"}) {
    Result<int64_t> t = ParseIsoTime(bad);
    ASSERT_TRUE(t.err) << bad;
    EXPECT_EQ(t.err.text, "--now " + std::string(bad) + ": not a time such as 2026-12-16T11:14:17Z");
  }
}

TEST(Fleet, BothLogFormats) {
  const std::string time = "16/Dec/2026:12:00:00 +0000";
  Result<AccessLine> combined = ParseAccessLine(Line("10.0.0.7", time, "/version.json?v=41", 200, 312));
  ASSERT_FALSE(combined.err) << combined.err.text;
  EXPECT_EQ(combined.value().client, "10.0.0.7");
  EXPECT_EQ(combined.value().time, kNoon);
  EXPECT_EQ(combined.value().method, "GET");
  EXPECT_EQ(combined.value().path, "/version.json");
  EXPECT_EQ(combined.value().query, "v=41");
  EXPECT_EQ(combined.value().status, 200);
  EXPECT_EQ(combined.value().bytes, 312u);
  EXPECT_FALSE(combined.value().length);
  EXPECT_FALSE(combined.value().completed);

  Result<AccessLine> recipe =
      ParseAccessLine(Line("::1", time, "/items/ab/app.jar", 200, 10, " len=4000 done=-"));
  ASSERT_FALSE(recipe.err) << recipe.err.text;
  EXPECT_EQ(recipe.value().client, "::1");
  EXPECT_EQ(recipe.value().length, 4000u);
  EXPECT_EQ(recipe.value().completed, false);
  recipe = ParseAccessLine(Line("::1", time, "/version.json?v=1", 200, 10, " len=- done=OK"));
  ASSERT_FALSE(recipe.err) << recipe.err.text;
  EXPECT_FALSE(recipe.value().length);
  EXPECT_EQ(recipe.value().completed, true);

  for (const std::string& bad : {
           std::string("garbage"),
           std::string("10.0.0.7 - - [16/Dec/2026:12:00:00 +0000] \"GET / HTTP/1.1\" 200"),
           std::string("10.0.0.7 - - 16/Dec/2026:12:00:00 +0000 \"GET / HTTP/1.1\" 200 1 \"-\" \"-\""),
           Line("10.0.0.7", time, "/", 200, 1, " 0.003 0.002"),
           Line("10.0.0.7", time, "/", 200, 1, " len=x done=OK"),
           Line("10.0.0.7", time, "/", 200, 1, " len=1 done=maybe"),
       }) {
    EXPECT_TRUE(ParseAccessLine(bad).err) << bad;
  }
}

TEST(Fleet, TheVersionACheckReports) {
  const struct {
    const char* target;
    std::optional<int64_t> want;
  } cases[] = {
      {"/version.json?v=41", 41},
      {"/version.json?x=1&v=7", 7},
      {"/version.json?v=-2", -2},
      {"/version.json?v=0", 0},
      // Spellings the launcher never writes are no desktop's.
      {"/version.json?v=041", std::nullopt},
      {"/version.json?v=+5", std::nullopt},
      {"/version.json?v=", std::nullopt},
      {"/version.json", std::nullopt},
      {"/version.json.sig?v=41", std::nullopt},
      {"/items/x?v=41", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<AccessLine> line = ParseAccessLine(Line("a", "16/Dec/2026:12:00:00 +0000", c.target, 200, 1));
    ASSERT_FALSE(line.err) << c.target;
    EXPECT_EQ(ReportedVersion(line.value()), c.want) << c.target;
  }
}

TEST(Fleet, DesktopsPerVersionAndItemsThatStall) {
  FleetCounts counts;
  const std::vector<std::string> log = {
      // A: on 41 a day ago, took 42 an hour ago: counted once, under 42.
      Line("10.0.0.1", "15/Dec/2026:13:00:00 +0000", "/version.json?v=41", 200, 300),
      Line("10.0.0.1", "16/Dec/2026:11:00:00 +0000", "/version.json?v=41", 200, 300),
      Line("10.0.0.1", "16/Dec/2026:11:00:01 +0000", "/items/h1/app.jar", 200, 5000),
      Line("10.0.0.1", "16/Dec/2026:11:00:02 +0000", "/items/h2/lib.zip", 200, 9000),
      Line("10.0.0.1", "16/Dec/2026:11:05:00 +0000", "/version.json?v=42", 200, 300),
      // B: on 41, last seen three hours ago; its download of the jar broke
      // off (fewer bytes than the whole answers), then a second try stalled.
      Line("10.0.0.2", "16/Dec/2026:09:00:00 +0100", "/version.json?v=41", 200, 300),
      Line("10.0.0.2", "16/Dec/2026:09:00:01 +0100", "/items/h1/app.jar", 200, 1200),
      Line("10.0.0.2", "16/Dec/2026:09:00:09 +0100", "/items/h1/app.jar", 200, 20,
           " len=5000 done=-"),
      // C: on 40 more than a day ago: not in either span.
      Line("10.0.0.3", "15/Dec/2026:11:59:59 +0000", "/version.json?v=40", 200, 300),
      // D: on 42 for two hours, asking through the recipe's format; a cache
      // revalidating an item is no broken fetch.
      Line("10.0.0.4", "16/Dec/2026:10:30:00 +0000", "/version.json?v=42", 200, 300, " len=- done=OK"),
      Line("10.0.0.4", "16/Dec/2026:11:59:59 +0000", "/version.json?v=42", 304, 0, " len=- done=OK"),
      Line("10.0.0.4", "16/Dec/2026:12:00:00 +0000", "/items/h2/lib.zip", 304, 0, " len=- done=OK"),
      // Not items: the signature, a probe never served, a check after now.
      Line("10.0.0.5", "16/Dec/2026:11:00:00 +0000", "/version.json.sig?v=42", 200, 90),
      Line("10.0.0.5", "16/Dec/2026:11:00:00 +0000", "/wp-login.php", 404, 150),
      Line("10.0.0.6", "16/Dec/2026:12:00:01 +0000", "/version.json?v=43", 200, 300),
      "not a log line",
  };
  for (const std::string& line : log) CountLine(counts, line);
  EXPECT_EQ(counts.latest, kNoon + 1);
  EXPECT_EQ(FleetReport(counts, kNoon, "--now"),
            "at 2026-12-16T12:00:00Z (--now)\n"
            "desktops by installed version (each once, under its last check)\n"
            "  version                last 2 h   last day\n"
            "  42                            2          2\n"
            "  41                            0          1\n"
            "  all                           2          3\n"
            "items (every fetch in the logs)\n"
            "     fetches  not completed  path\n"
            "           3              2  /items/h1/app.jar\n"
            "           2              0  /items/h2/lib.zip\n"
            "1 of 16 lines skipped: not in the combined or the pelmoradin log format\n");
}

}  // namespace
}  // namespace pelmoradin::release
