// The update server's nginx access logs, read for `pelmoradin-release
// fleet` (commands/fleet): every desktop says its installed version in each
// check ("GET /version.json?v=N"), and every item it takes is one request;
// the logs hold both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

// One request as nginx logged it, in the combined format
//   $remote_addr - $remote_user [$time_local] "$request" $status
//   $body_bytes_sent "$http_referer" "$http_user_agent"
// or in the recipe's own format "pelmoradin", the same followed by
//   len=$sent_http_content_length done=$request_completion
// which says for each answer how long it was meant to be and whether nginx
// sent all of it.
struct AccessLine {
  std::string client;   // $remote_addr
  int64_t time = 0;     // seconds since 1970-01-01 UTC
  std::string method;   // "GET"
  std::string path;     // the target up to its "?"
  std::string query;    // after the "?", without it
  int status = 0;
  uint64_t bytes = 0;   // $body_bytes_sent
  std::optional<uint64_t> length;  // Content-Length, recipe format only
  std::optional<bool> completed;   // $request_completion, recipe format only
};

// A line in either format; an error for anything else.
Result<AccessLine> ParseAccessLine(std::string_view line);

// nginx's $time_local ("16/Dec/2026:11:14:17 +0100") as seconds since
// 1970-01-01 UTC.
Result<int64_t> ParseLogTime(std::string_view text);

// --now: "2026-12-16T11:14:17Z", or with an offset ("...T12:14:17+01:00").
Result<int64_t> ParseIsoTime(std::string_view text);
// Seconds since 1970 as "2026-12-16T11:14:17Z".
std::string IsoTime(int64_t seconds);

// The installed version a check reports: the `v` parameter of a request
// for /version.json, as the launcher writes it (a decimal without a plus
// or leading zeros). Anything else is no desktop's check.
std::optional<int64_t> ReportedVersion(const AccessLine& line);

// What the logs say, gathered line by line.
struct FleetCounts {
  // Per client, each check: (time, version).
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> checks;
  struct Item {
    uint64_t fetches = 0;
    // Fetches that are not complete on their own evidence: a status other
    // than 200 or 304, nginx saying the answer was not sent whole, or fewer
    // bytes than the Content-Length it logged.
    uint64_t incomplete = 0;
    // 200 answers' body sizes, for logs without a Content-Length: the item
    // is content-addressed, so every whole answer has the largest size.
    std::vector<uint64_t> sizesSent;
    uint64_t largest = 0;  // the largest whole answer or Content-Length seen
    bool served = false;  // answered 200 at least once
  };
  std::map<std::string, Item> items;
  int64_t latest = INT64_MIN;  // the latest time in the logs
  uint64_t lines = 0;
  uint64_t skipped = 0;  // lines in neither format
};

// Adds one line of a log (without its newline).
void CountLine(FleetCounts& counts, std::string_view line);

// Reads each log (plain or gzip-compressed, "-" for standard input) into
// `counts`.
Error ReadAccessLogs(const std::vector<std::string>& paths, FleetCounts& counts);

}  // namespace pelmoradin::release
