#include "commands/fleet.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "cli/args.h"
#include "cli/output.h"
#include "lib/printable.h"

namespace pelmoradin::release {
namespace {

constexpr int64_t kHour = 3600;

}  // namespace

std::string FleetReport(const FleetCounts& counts, int64_t now, const std::string& nowSource) {
  // Each client once per span, under the version of its last check there.
  struct Span {
    int64_t from;
    std::map<int64_t, uint64_t, std::greater<>> desktops;  // newest version first
    uint64_t all = 0;
  };
  Span spans[2] = {{now - 2 * kHour, {}, 0}, {now - 24 * kHour, {}, 0}};
  for (const auto& [client, checks] : counts.checks) {
    for (Span& span : spans) {
      const std::pair<int64_t, int64_t>* last = nullptr;
      for (const auto& check : checks) {
        if (check.first <= span.from || check.first > now) continue;
        if (!last || check.first >= last->first) last = &check;
      }
      if (last) {
        ++span.desktops[last->second];
        ++span.all;
      }
    }
  }
  std::string out = "at " + IsoTime(now) + " (" + nowSource + ")\n";
  out += "desktops by installed version (each once, under its last check)\n";
  char row[160];
  std::snprintf(row, sizeof row, "  %-20s %10s %10s\n", "version", "last 2 h", "last day");
  out += row;
  // The day's versions hold the two hours' ones.
  for (const auto& [version, day] : spans[1].desktops) {
    const auto recent = spans[0].desktops.find(version);
    std::snprintf(row, sizeof row, "  %-20lld %10llu %10llu\n", static_cast<long long>(version),
                  static_cast<unsigned long long>(recent == spans[0].desktops.end() ? 0 : recent->second),
                  static_cast<unsigned long long>(day));
    out += row;
  }
  std::snprintf(row, sizeof row, "  %-20s %10llu %10llu\n", "all",
                static_cast<unsigned long long>(spans[0].all), static_cast<unsigned long long>(spans[1].all));
  out += row;
  out += "items (every fetch in the logs)\n";
  std::snprintf(row, sizeof row, "  %10s %14s  %s\n", "fetches", "not completed", "path");
  out += row;
  for (const auto& [path, item] : counts.items) {
    if (!item.served) continue;
    uint64_t incomplete = item.incomplete;
    for (const uint64_t size : item.sizesSent) incomplete += size < item.largest ? 1 : 0;
    std::snprintf(row, sizeof row, "  %10llu %14llu  ", static_cast<unsigned long long>(item.fetches),
                  static_cast<unsigned long long>(incomplete));
    // nginx escapes a request's control bytes already; this holds for any log.
    out += row + PrintableLine(path) + "\n";
  }
  if (counts.skipped > 0) {
    out += std::to_string(counts.skipped) + " of " + std::to_string(counts.lines) +
           " lines skipped: not in the combined or the pelmoradin log format\n";
  }
  return out;
}

int RunFleet(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help(kFleetUsage, kFleetNote);
  Options options;
  std::vector<std::string> positional;
  std::string why;
  if (!SplitArgs(args, {"--now"}, options, positional, why)) return UsageError(why);
  if (positional.empty()) return UsageError("fleet needs ACCESS_LOG");
  std::optional<int64_t> now;
  if (const std::string text = Option(options, "--now"); !text.empty()) {
    const Result<int64_t> parsed = ParseIsoTime(text);
    if (parsed.err) return UsageError(parsed.err.text);
    now = parsed.value();
  }
  FleetCounts counts;
  if (const Error err = ReadAccessLogs(positional, counts)) return Finish(err, "");
  if (!now && counts.latest == INT64_MIN) {
    return Finish(Fail("no access log line in " + SpaceSeparated(positional) + ": give --now"), "");
  }
  return Finish(Error{}, FleetReport(counts, now.value_or(counts.latest),
                                     now ? "--now" : "the latest time in the logs"));
}

}  // namespace pelmoradin::release
