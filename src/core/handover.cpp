// Only OS-independent code.
#include "core/handover.h"

#include <charconv>

namespace pelmoradin {
namespace {

constexpr size_t kHashDigits = 64;

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string EncodeHandOverRecord(const HandOverRecord& record) {
  return std::to_string(record.version) + " " + record.sha256 + "\n";
}

Result<HandOverRecord> DecodeHandOverRecord(std::string_view text) {
  using R = Result<HandOverRecord>;
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || text.empty() || text.back() != '\n') {
    return R::Failed(Fail("hand-over record: not one line \"VERSION SHA256\""));
  }
  const std::string_view number = text.substr(0, blank);
  const std::string_view hash = text.substr(blank + 1, text.size() - blank - 2);

  // from_chars takes a "-" but no "+", and no blanks: exactly the digits
  // EncodeHandOverRecord writes. "-" alone and "007" parse, so they are
  // refused by writing the number back.
  HandOverRecord record;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(),
                                         record.version);
  if (ec != std::errc{} || end != number.data() + number.size() ||
      std::to_string(record.version) != number) {
    return R::Failed(Fail("hand-over record: bad version"));
  }
  if (hash.size() != kHashDigits || !isLowerHex(hash)) {
    return R::Failed(Fail("hand-over record: bad SHA-256"));
  }
  record.sha256 = std::string(hash);
  return R::Ok(std::move(record));
}

}  // namespace pelmoradin
