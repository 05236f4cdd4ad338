// Only OS-independent code.
#include "core/folderindex.h"

#include <charconv>

#include "core/blockindex.h"

namespace pelmoradin::folderindex {
namespace {

constexpr std::string_view kArchive = "archive ";
constexpr std::string_view kEntry = "entry ";
constexpr std::string_view kEnd = "end";
constexpr size_t kDigestHexLength = 64;

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "0", or decimal digits without a leading zero, within `max`.
bool readNumber(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

// The next blank-separated field of `line`, taken off it.
std::string_view field(std::string_view& line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    std::string_view all = line;
    line = {};
    return all;
  }
  std::string_view first = line.substr(0, blank);
  line.remove_prefix(blank + 1);
  return first;
}

bool isFolderName(std::string_view name) { return !name.empty() && name.back() == '/'; }

bool validName(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// The entry line after "entry ".
bool readEntry(std::string_view line, Entry& out) {
  uint64_t n[9];
  const uint64_t max[9] = {UINT16_MAX, UINT16_MAX, 0, UINT64_MAX, UINT64_MAX,
                           UINT64_MAX, UINT64_MAX, UINT16_MAX, UINT32_MAX};
  for (size_t i = 0; i < 9; ++i) {
    const std::string_view text = field(line);
    if (i == 2) {
      if (!isLowerHex(text, 8)) return false;
      std::from_chars(text.data(), text.data() + text.size(), n[i], 16);
    } else if (!readNumber(text, max[i], n[i])) {
      return false;
    }
  }
  const std::string_view sum = field(line);
  zip::Entry& e = out.entry;
  e.method = static_cast<uint16_t>(n[0]);
  e.flags = static_cast<uint16_t>(n[1]);
  e.crc32 = static_cast<uint32_t>(n[2]);
  e.compressedSize = n[3];
  e.uncompressedSize = n[4];
  e.localHeaderOffset = n[5];
  out.end = n[6];
  e.creatorVersion = static_cast<uint16_t>(n[7]);
  e.externalAttributes = static_cast<uint32_t>(n[8]);
  e.name = std::string(line);
  if (!validName(e.name)) return false;
  if (isFolderName(e.name)) {
    if (sum != "-") return false;
    out.sha256.clear();
  } else {
    if (!isLowerHex(sum, kDigestHexLength)) return false;
    out.sha256 = std::string(sum);
  }
  return true;
}

// The range rules of one entry after an earlier one ending at `previousEnd`
// (entries lie in the archive in their order: a publisher writes them so).
bool rangeFits(const Entry& entry, uint64_t archiveSize, uint64_t previousEnd) {
  const zip::Entry& e = entry.entry;
  return e.localHeaderOffset >= previousEnd && entry.end <= archiveSize &&
         e.localHeaderOffset < entry.end && entry.end - e.localHeaderOffset > e.compressedSize;
}

Error malformed(size_t line) { return Fail("folder index: line " + std::to_string(line)); }

}  // namespace

Result<Index> Decode(std::string_view file) {
  using R = Result<Index>;
  if (file.size() > blockindex::kMaxIndexBytes) {
    return R::Failed(Fail("folder index: more than 4194304 bytes"));
  }
  if (file.empty() || file.back() != '\n') return R::Failed(Fail("folder index: no line feed at the end"));
  Index index;
  size_t number = 0;
  bool ended = false;
  uint64_t previousEnd = 0;
  for (size_t at = 0; at < file.size();) {
    const size_t feed = file.find('\n', at);
    const std::string_view line = file.substr(at, feed - at);
    at = feed + 1;
    ++number;
    if (ended) return R::Failed(malformed(number));
    if (number == 1) {
      if (line != kHeader) return R::Failed(malformed(number));
    } else if (number == 2) {
      if (!line.starts_with(kArchive) ||
          !readNumber(line.substr(kArchive.size()), UINT64_MAX, index.archiveSize)) {
        return R::Failed(malformed(number));
      }
    } else if (line == kEnd) {
      ended = true;
    } else {
      Entry entry;
      if (!line.starts_with(kEntry) || index.entries.size() >= kMaxEntries ||
          !readEntry(line.substr(kEntry.size()), entry) ||
          !rangeFits(entry, index.archiveSize, previousEnd)) {
        return R::Failed(malformed(number));
      }
      previousEnd = entry.end;
      index.entries.push_back(std::move(entry));
    }
  }
  if (!ended) return R::Failed(Fail("folder index: no end line"));
  return R::Ok(std::move(index));
}

Result<std::string> Encode(const Index& index) {
  using R = Result<std::string>;
  if (index.entries.size() > kMaxEntries) return R::Failed(Fail("folder index: too many entries"));
  std::string out(kHeader);
  out += "\n";
  out += kArchive;
  out += std::to_string(index.archiveSize) + "\n";
  uint64_t previousEnd = 0;
  for (const Entry& entry : index.entries) {
    const zip::Entry& e = entry.entry;
    const bool folder = isFolderName(e.name);
    if (!validName(e.name) || !rangeFits(entry, index.archiveSize, previousEnd) ||
        (folder ? !entry.sha256.empty() : !isLowerHex(entry.sha256, kDigestHexLength))) {
      return R::Failed(Fail("folder index: entry \"" + e.name + "\" cannot be indexed"));
    }
    previousEnd = entry.end;
    char crc[9];
    std::to_chars(crc, crc + 9, e.crc32 | 0x100000000ull, 16);  // leading zeros kept
    out += kEntry;
    for (uint64_t n : {uint64_t{e.method}, uint64_t{e.flags}}) out += std::to_string(n) + " ";
    out += std::string_view(crc + 1, 8);
    out += " ";
    for (uint64_t n : {e.compressedSize, e.uncompressedSize, e.localHeaderOffset, entry.end,
                       uint64_t{e.creatorVersion}, uint64_t{e.externalAttributes}}) {
      out += std::to_string(n) + " ";
    }
    out += folder ? std::string("-") : entry.sha256;
    out += " " + e.name + "\n";
  }
  out += kEnd;
  out += "\n";
  if (out.size() > blockindex::kMaxIndexBytes) return R::Failed(Fail("folder index: too large"));
  return R::Ok(std::move(out));
}

}  // namespace pelmoradin::folderindex
