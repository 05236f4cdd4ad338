#include "core/resume.h"

#include <charconv>

namespace pelmoradin::resume {
namespace {

// A run of decimal digits at the start of `text`, taken off it; nullopt
// when there is none or it does not fit.
std::optional<uint64_t> TakeNumber(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

namespace {

// A value we may send back as a header: no control character can end the
// line and add a header of the server's making.
bool Sendable(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return !value.empty();
}

}  // namespace

std::string IfRangeValidator(std::string_view etag, std::string_view lastModified) {
  // A strong entity tag is a quoted string; W/ in front makes it weak.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' && Sendable(etag)) {
    return std::string(etag);
  }
  return Sendable(lastModified) ? std::string(lastModified) : std::string();
}

// Content-Range (RFC 9110 14.4), the one form a 206 of a single range has:
//   "bytes 100-199/200"  -> {100, 199, 200}
//   "bytes 100-199/*"    -> {100, 199, -1}
//   "bytes */200", "bytes 5-4/9", "items 0-1/2", "bytes 0-1/1" -> nullopt
std::optional<ContentRange> ParseContentRange(std::string_view header) {
  std::string_view text = header;
  if (!TakePrefix(text, "bytes ")) return std::nullopt;
  ContentRange range;
  const std::optional<uint64_t> first = TakeNumber(text);
  if (!first || !TakePrefix(text, "-")) return std::nullopt;
  const std::optional<uint64_t> last = TakeNumber(text);
  if (!last || *last < *first || !TakePrefix(text, "/")) return std::nullopt;
  range.first = *first;
  range.last = *last;
  if (text == "*") return range;
  const std::optional<uint64_t> complete = TakeNumber(text);
  if (!complete || !text.empty() || *complete > INT64_MAX || *last >= *complete) {
    return std::nullopt;
  }
  range.complete = static_cast<int64_t>(*complete);
  return range;
}

bool Continues(const Answer& answer, uint64_t offset) {
  if (answer.status != 206 || answer.gzip) return false;
  const std::optional<ContentRange> range = ParseContentRange(answer.contentRange);
  if (!range || range->first != offset || range->complete < 0) return false;
  // The rest of the content, to its last byte: a range that stops short
  // would leave the file without its end.
  if (range->last + 1 != static_cast<uint64_t>(range->complete)) return false;
  return answer.announced < 0 || answer.announced == range->complete;
}

}  // namespace pelmoradin::resume
