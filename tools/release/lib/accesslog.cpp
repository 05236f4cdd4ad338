#include "lib/accesslog.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "core/checkquery.h"
#include "core/manifest.h"
#include "lib/files.h"
#include "lib/toolagent.h"

namespace pelmoradin::release {
namespace {

constexpr int64_t kHour = 3600;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool DaysInMonthOk(int64_t y, int64_t m, int64_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Exactly `n` digits at `at`, as a number.
std::optional<int64_t> Digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int64_t value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<int64_t> Seconds(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  if (!DaysInMonthOk(y, mo, d) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return DaysFromCivil(y, mo, d) * 86400 + h * kHour + mi * 60 + s;
}

// "+0100" or "+01:00" (`colon`) as seconds east of UTC.
std::optional<int64_t> Offset(std::string_view text, bool colon) {
  if (text.size() != (colon ? 6u : 5u) || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const auto h = Digits(text, 1, 2);
  const auto m = Digits(text, colon ? 4 : 3, 2);
  if (!h || !m || (colon && text[3] != ':') || *h > 23 || *m > 59) return std::nullopt;
  const int64_t east = *h * kHour + *m * 60;
  return text[0] == '-' ? -east : east;
}

// A field of a log line: up to the next blank.
std::string_view Word(std::string_view& rest) {
  const size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

// A quoted field: nginx writes a quote inside one as \x22, so the next
// quote ends it.
std::optional<std::string_view> Quoted(std::string_view& rest) {
  if (rest.empty() || rest[0] != '"') return std::nullopt;
  const size_t end = rest.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = rest.substr(1, end - 1);
  rest = rest.substr(end + 1);
  if (!rest.empty()) {
    if (rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
  }
  return value;
}

std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

Result<AccessLine> Refused(const std::string& why) { return Result<AccessLine>::Failed(Fail(why)); }

bool IsManifestPath(const std::string& path) {
  return path == "/version.json" || path == "/version.json.sig";
}

// The value of `name` in a query ("v=41&failed=42"), the first one given.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// A version as the launcher writes it: a decimal without a plus or
// leading zeros.
std::optional<int64_t> Canonical(std::string_view value) {
  const Result<int64_t> version = ParseVersion(value);
  if (version.err || std::to_string(version.value()) != value) return std::nullopt;
  return version.value();
}

// Splits a log's bytes into lines as they arrive, each byte looked at once:
// a line is held only up to kMaxLogLine bytes, and the rest of a longer one
// is passed over up to its newline and counted.
struct LineSplitter {
  std::string pending;
  bool overlong = false;

  void Add(FleetCounts& counts, std::string_view bytes) {
    for (;;) {
      const size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!overlong && pending.size() + piece.size() > kMaxLogLine) {
        overlong = true;
        pending = std::string();  // its memory too
      }
      if (!overlong) pending.append(piece);
      if (end == std::string_view::npos) return;
      EndLine(counts);
      bytes.remove_prefix(end + 1);
    }
  }
  void EndLine(FleetCounts& counts) {
    if (overlong) {
      ++counts.lines;
      ++counts.tooLong;
    } else {
      CountLine(counts, pending);
    }
    pending.clear();
    overlong = false;
  }
  // The last line may lack its newline.
  void End(FleetCounts& counts) {
    if (overlong || !pending.empty()) EndLine(counts);
  }
};

// Adds one log's counts to those of the logs before it.
void Merge(FleetCounts& into, const FleetCounts& from) {
  for (const auto& [client, check] : from.desktops) {
    const auto [it, fresh] = into.desktops.try_emplace(client, check);
    if (!fresh && check.time >= it->second.time) it->second = check;
  }
  for (const auto& [path, item] : from.items) {
    FleetCounts::Item& to = into.items[path];
    to.fetches += item.fetches;
    to.incomplete += item.incomplete;
    to.sized += item.sized;
    to.served = to.served || item.served;
    to.deltaClients.insert(item.deltaClients.begin(), item.deltaClients.end());
    to.indexFetches += item.indexFetches;
    if (item.largest > to.largest) {
      to.largest = item.largest;
      to.atLargest = item.atLargest;
    } else if (item.largest == to.largest) {
      to.atLargest += item.atLargest;
    }
  }
  into.latest = std::max(into.latest, from.latest);
  into.lines += from.lines;
  into.skipped += from.skipped;
  into.tooLong += from.tooLong;
  into.toolRequests += from.toolRequests;
}

}  // namespace

Result<int64_t> ParseLogTime(std::string_view text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto bad = [&] { return Result<int64_t>::Failed(Fail("not a log time: " + std::string(text))); };
  // 16/Dec/2026:11:14:17 +0100
  if (text.size() != 26 || text[2] != '/' || text[6] != '/' || text[11] != ':' || text[14] != ':' ||
      text[17] != ':' || text[20] != ' ') {
    return bad();
  }
  int64_t month = 0;
  for (int64_t i = 0; i < 12; ++i) {
    if (text.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  const auto d = Digits(text, 0, 2), y = Digits(text, 7, 4), h = Digits(text, 12, 2),
             mi = Digits(text, 15, 2), s = Digits(text, 18, 2);
  const auto east = Offset(text.substr(21), false);
  if (!month || !d || !y || !h || !mi || !s || !east) return bad();
  const auto local = Seconds(*y, month, *d, *h, *mi, *s);
  if (!local) return bad();
  return Result<int64_t>::Ok(*local - *east);
}

Result<int64_t> ParseIsoTime(std::string_view text) {
  const auto bad = [&] {
    return Result<int64_t>::Failed(
        Fail("--now " + std::string(text) + ": not a time such as 2026-12-16T11:14:17Z"));
  };
  // 2026-12-16T11:14:17Z or 2026-12-16T11:14:17+01:00
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return bad();
  }
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2),
             h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  const std::string_view zone = text.substr(19);
  const auto east = zone == "Z" || zone == "z" ? std::optional<int64_t>(0) : Offset(zone, true);
  if (!y || !mo || !d || !h || !mi || !s || !east) return bad();
  const auto local = Seconds(*y, *mo, *d, *h, *mi, *s);
  if (!local) return bad();
  return Result<int64_t>::Ok(*local - *east);
}

std::string IsoTime(int64_t seconds) {
  // The civil date of a day count (the inverse of DaysFromCivil).
  const int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
  const int64_t rest = seconds - (z - 719468) * 86400;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char out[128];  // room for any int64 fields, so the compiler can prove no truncation
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / kHour), static_cast<long long>(rest % kHour / 60),
                static_cast<long long>(rest % 60));
  return out;
}

Result<AccessLine> ParseAccessLine(std::string_view line) {
  AccessLine out;
  std::string_view rest = line;
  out.client = std::string(Word(rest));
  if (out.client.empty()) return Refused("no client address");
  Word(rest);  // "-"
  Word(rest);  // $remote_user
  if (rest.empty() || rest[0] != '[') return Refused("no [time]");
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return Refused("no [time]");
  Result<int64_t> time = ParseLogTime(rest.substr(1, close - 1));
  if (time.err) return Result<AccessLine>::Failed(time.err);
  out.time = time.value();
  rest = rest.substr(close + 1);
  if (rest.empty() || rest[0] != ' ') return Refused("no request");
  rest.remove_prefix(1);
  const auto request = Quoted(rest);
  if (!request) return Refused("no request");
  // "GET /version.json?v=41 HTTP/1.1"
  std::string_view req = *request;
  out.method = std::string(Word(req));
  const std::string_view target = Word(req);
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  const auto status = Number(Word(rest));
  const auto bytes = Number(Word(rest));
  if (!status || *status > 999 || !bytes) return Refused("no status and bytes");
  out.status = static_cast<int>(*status);
  out.bytes = *bytes;
  const auto referer = Quoted(rest);
  const auto agent = referer ? Quoted(rest) : std::nullopt;
  if (!agent) return Refused("no referer and user agent");
  out.userAgent = std::string(*agent);
  if (rest.empty()) return Result<AccessLine>::Ok(std::move(out));
  // The recipe's two fields: a Content-Length nginx did not send is "-",
  // a request it did not complete an empty done=.
  const std::string_view len = Word(rest);
  const std::string_view done = Word(rest);
  if (!rest.empty() || len.substr(0, 4) != "len=" || done.substr(0, 5) != "done=") {
    return Refused("fields after the user agent that are not len=... done=...");
  }
  if (len != "len=-") {
    out.length = Number(len.substr(4));
    if (!out.length) return Refused("len= is not a number");
  }
  if (done == "done=OK") {
    out.completed = true;
  } else if (done == "done=" || done == "done=-") {
    // "-" is what nginx writes for a variable it has no value for; older
    // logs and hand-made ones have it.
    out.completed = false;
  } else {
    return Refused("done= is neither OK nor empty");
  }
  return Result<AccessLine>::Ok(std::move(out));
}

std::optional<int64_t> ReportedVersion(const AccessLine& line) {
  if (line.path != "/version.json") return std::nullopt;
  const std::optional<std::string_view> value = QueryValue(line.query, "v");
  if (!value) return std::nullopt;
  return Canonical(*value);
}

std::optional<ReportedFailure> ReportedFailureOf(const AccessLine& line) {
  if (!ReportedVersion(line)) return std::nullopt;
  const auto failed = QueryValue(line.query, "failed");
  const auto item = QueryValue(line.query, "item");
  const auto cause = QueryValue(line.query, "cause");
  if (!failed || !item || !cause) return std::nullopt;
  const std::optional<int64_t> version = Canonical(*failed);
  const std::optional<uint64_t> position = Number(*item);
  if (!version || !position || std::to_string(*position) != *item ||
      !checkquery::CauseFromWord(*cause)) {
    return std::nullopt;
  }
  return ReportedFailure{*version, *position, std::string(*cause)};
}

bool IsToolRequest(const AccessLine& line) {
  return std::string_view(line.userAgent).substr(0, kToolAgentPrefix.size()) == kToolAgentPrefix;
}

void CountLine(FleetCounts& counts, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  ++counts.lines;
  Result<AccessLine> parsed = ParseAccessLine(line);
  if (parsed.err) {
    ++counts.skipped;
    return;
  }
  const AccessLine& a = parsed.value();
  counts.latest = std::max(counts.latest, a.time);
  if (IsToolRequest(a)) {
    ++counts.toolRequests;
    return;
  }
  if (a.method != "GET") return;
  if (const std::optional<int64_t> version = ReportedVersion(a)) {
    if (counts.until && a.time > *counts.until) return;
    // Only the last check of each desktop matters, so only it is kept.
    const auto [it, fresh] = counts.desktops.try_emplace(a.client);
    if (fresh || a.time >= it->second.time) it->second = {a.time, *version, ReportedFailureOf(a)};
    return;
  }
  if (IsManifestPath(a.path)) return;
  // build publishes an item's index beside it, under the item's name
  // followed by ".index".
  constexpr std::string_view kIndexSuffix = ".index";
  const std::string_view path = a.path;
  if (path.size() > kIndexSuffix.size() && path.substr(path.size() - kIndexSuffix.size()) == kIndexSuffix) {
    FleetCounts::Item& item = counts.items[std::string(path.substr(0, path.size() - kIndexSuffix.size()))];
    ++item.indexFetches;
    if (a.status == 200) item.served = true;
    return;
  }
  FleetCounts::Item& item = counts.items[a.path];
  if (a.status == 206) {
    // A range is a piece of a delta update, neither the whole item nor a
    // whole fetch broken off; the desktop's update is one delta fetch.
    item.served = true;
    item.deltaClients.insert(a.client);
    return;
  }
  ++item.fetches;
  if (a.status == 200) item.served = true;
  if (a.status == 304) return;  // a cache's revalidation: nothing was owed
  if (a.status != 200 || (a.completed && !*a.completed) || (a.length && a.bytes < *a.length)) {
    ++item.incomplete;
    return;
  }
  if (a.length) {
    // nginx's own word on the size: no fetch without one has it yet.
    if (*a.length > item.largest) item.atLargest = 0;
    item.largest = std::max(item.largest, *a.length);
    return;
  }
  // Without nginx's own word, the item's size decides once every line is
  // in: a fetch is whole when it has the largest size seen.
  ++item.sized;
  if (a.bytes > item.largest) {
    item.largest = a.bytes;
    item.atLargest = 1;
  } else if (a.bytes == item.largest) {
    ++item.atLargest;
  }
}

Error ReadAccessLogs(const std::vector<std::string>& paths, FleetCounts& counts) {
  // Each log's content, as read (decompressed): a log given twice has the
  // same digest under any name and in either form.
  std::map<std::string, std::string> readBefore;  // digest -> the name it was given as
  for (const std::string& path : paths) {
    const std::string name = path == "-" ? "standard input" : path;
    // gzread reads a plain file as it is, and a rotated log compressed by
    // logrotate (access.log.2.gz) through gzip.
    gzFile file = path == "-" ? gzdopen(dup(0), "rb") : gzopen(path.c_str(), "rb");
    if (!file) return SystemError("open", name);
    std::unique_ptr<gzFile_s, decltype(&gzclose)> closer(file, gzclose);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
      return Fail("read " + name + ": no SHA-256");
    }
    FleetCounts own;  // this log's lines, added once it is known to be new
    own.until = counts.until;
    LineSplitter lines;
    uint64_t size = 0;
    char buffer[1 << 16];
    for (;;) {
      const int n = gzread(file, buffer, sizeof buffer);
      if (n < 0) {
        int code = 0;
        return Fail("read " + name + ": " + gzerror(file, &code));
      }
      if (n == 0) break;
      size += static_cast<uint64_t>(n);
      EVP_DigestUpdate(digest.get(), buffer, static_cast<size_t>(n));
      lines.Add(own, std::string_view(buffer, static_cast<size_t>(n)));
    }
    lines.End(own);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumSize = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &sumSize);
    if (size > 0) {
      const auto [earlier, fresh] =
          readBefore.try_emplace(std::string(reinterpret_cast<const char*>(sum), sumSize), name);
      if (!fresh) {
        return Fail(name + " holds the same lines as " + earlier->second +
                    ": give each log once (a log and its compressed copy are one log)");
      }
    }
    Merge(counts, own);
  }
  return Error{};
}

}  // namespace pelmoradin::release
