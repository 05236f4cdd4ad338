// Only OS-independent code.
#include "core/folderrecord.h"

#include <charconv>
#include <unordered_set>

#include "core/utf8.h"

namespace pelmoradin::folderrecord {
namespace {

constexpr std::string_view kArchive = "archive ";
constexpr std::string_view kDir = "dir ";
constexpr std::string_view kFile = "file ";
constexpr std::string_view kEnd = "end";
constexpr size_t kDigestHexLength = 64;

bool isDigestHex(std::string_view text) {
  if (text.size() != kDigestHexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "0", or digits without a leading zero, that fit in 64 bits.
bool readSize(std::string_view text, uint64_t& size) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view parentOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

// The order and tree rules for one more entry after those in `dirs`
// (the folders so far) and `previous` (the last path so far).
bool fitsAfter(const Entry& entry, std::string_view previous, size_t count,
               const std::unordered_set<std::string>& dirs) {
  if (count >= kMaxEntries || !IsRecordPath(entry.path)) return false;
  if (count > 0 && !(previous < std::string_view(entry.path))) return false;
  const std::string_view parent = parentOf(entry.path);
  if (!parent.empty() && !dirs.contains(std::string(parent))) return false;
  if (entry.isDir) return entry.size == 0 && entry.sha256.empty();
  return isDigestHex(entry.sha256);
}

// One entry line, "dir <path>" or "file <size> <sha256> <path>".
bool readEntry(std::string_view line, Entry& entry) {
  if (line.starts_with(kDir)) {
    entry.isDir = true;
    entry.path = std::string(line.substr(kDir.size()));
    return true;
  }
  if (!line.starts_with(kFile)) return false;
  line.remove_prefix(kFile.size());
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || !readSize(line.substr(0, blank), entry.size)) return false;
  line.remove_prefix(blank + 1);
  if (line.size() < kDigestHexLength + 1 || line[kDigestHexLength] != ' ') return false;
  entry.sha256 = std::string(line.substr(0, kDigestHexLength));
  entry.path = std::string(line.substr(kDigestHexLength + 1));
  return true;
}

Error malformed(std::string_view what) {
  return Fail("malformed folder record: " + std::string(what));
}

}  // namespace

bool IsRecordPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view element = path.substr(start, i - start);
      if (element.empty() || element == "." || element == "..") return false;
      start = i + 1;
    }
  }
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
    const utf8::Rune rune = utf8::Decode(path, i);
    if (!rune.valid) return false;
    i += rune.length;
  }
  return true;
}

Result<Record> Parse(std::string_view file) {
  using R = Result<Record>;
  if (file.size() > kMaxFileSize) {
    return R::Failed(malformed("more than " + std::to_string(kMaxFileSize) + " bytes"));
  }
  if (file.empty() || file.back() != '\n') return R::Failed(malformed("no line feed at the end"));
  Record record;
  std::unordered_set<std::string> dirs;
  size_t lineNumber = 0;
  bool ended = false;
  for (size_t start = 0; start < file.size();) {
    const size_t lf = file.find('\n', start);  // there is one: the file ends in LF
    const std::string_view line = file.substr(start, lf - start);
    start = lf + 1;
    ++lineNumber;
    const auto bad = [&] { return R::Failed(malformed("line " + std::to_string(lineNumber))); };
    if (ended) return bad();  // nothing after the end line
    if (lineNumber == 1) {
      if (line != kHeader) return bad();
    } else if (lineNumber == 2) {
      if (!line.starts_with(kArchive) || !isDigestHex(line.substr(kArchive.size()))) return bad();
      record.archiveSha256 = std::string(line.substr(kArchive.size()));
    } else if (line == kEnd) {
      ended = true;
    } else {
      Entry entry;
      const std::string_view previous =
          record.entries.empty() ? std::string_view() : std::string_view(record.entries.back().path);
      if (!readEntry(line, entry) || !fitsAfter(entry, previous, record.entries.size(), dirs)) {
        return bad();
      }
      if (entry.isDir) dirs.insert(entry.path);
      record.entries.push_back(std::move(entry));
    }
  }
  if (!ended) return R::Failed(malformed("no end line"));
  return R::Ok(std::move(record));
}

Result<std::string> Format(const Record& record) {
  using R = Result<std::string>;
  if (!isDigestHex(record.archiveSha256)) return R::Failed(malformed("archive hash"));
  std::string text = std::string(kHeader) + "\n";
  text += std::string(kArchive) + record.archiveSha256 + "\n";
  std::unordered_set<std::string> dirs;
  for (size_t i = 0; i < record.entries.size(); ++i) {
    const Entry& entry = record.entries[i];
    const std::string_view previous =
        i == 0 ? std::string_view() : std::string_view(record.entries[i - 1].path);
    if (!fitsAfter(entry, previous, i, dirs)) {
      return R::Failed(malformed("entry " + std::to_string(i + 1)));
    }
    if (entry.isDir) {
      dirs.insert(entry.path);
      text += std::string(kDir) + entry.path + "\n";
    } else {
      text += std::string(kFile) + std::to_string(entry.size) + " " + entry.sha256 + " " +
              entry.path + "\n";
    }
    if (text.size() > kMaxFileSize) return R::Failed(malformed("too large"));
  }
  text += std::string(kEnd) + "\n";
  if (text.size() > kMaxFileSize) return R::Failed(malformed("too large"));
  return R::Ok(std::move(text));
}

}  // namespace pelmoradin::folderrecord
