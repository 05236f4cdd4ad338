// The record the launcher keeps beside a folder item it has installed
// (<target>.updater_rec): which archive the folder was extracted from and
// every file and folder that extraction left, so that a later release
// listing the same archive can be skipped once the disk is seen to hold
// exactly that. Only OS-independent code: reading and writing the text.
//
// The file, byte for byte (UTF-8, every line ends in LF, no other lines):
//   pelmoradin-folder-record 1
//   archive <sha256>
//   dir <path>
//   file <size> <sha256> <path>
//   ...
//   end
//   - <sha256>: 64 lowercase hex digits; the archive's is the manifest's
//     hash it was verified against;
//   - <size>: decimal, no leading zero (0 alone for an empty file);
//   - <path>: relative to the folder, elements separated by '/', none of
//     them empty, "." or ".."; no backslash, no control character (C0 or
//     DEL), valid UTF-8, at most kMaxPathBytes bytes;
//   - the entries in strictly increasing byte order of their paths, each
//     path once, at most kMaxEntries of them; the folder holding an entry
//     (its path up to the last '/') has a dir line of its own; the whole
//     file at most kMaxFileSize bytes;
//   - "end" as the last line, so a file cut short is never a record.
// Anything else is refused whole: the record is only ever proof when it is
// exactly what the launcher wrote, and nothing is lost by refusing it (the
// folder is then installed as if there were none). A folder past these
// bounds gets no record, and is installed with every release, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmoradin::folderrecord {

inline constexpr std::string_view kHeader = "pelmoradin-folder-record 1";
inline constexpr size_t kMaxEntries = 20'000;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

struct Entry {
  std::string path;
  bool isDir = false;
  uint64_t size = 0;   // files only
  std::string sha256;  // files only: 64 lowercase hex digits

  bool operator==(const Entry&) const = default;
};

struct Record {
  std::string archiveSha256;
  std::vector<Entry> entries;

  bool operator==(const Record&) const = default;
};

// Reads a record. Errors, short and plain:
//   "malformed folder record: more than 4194304 bytes"
//   "malformed folder record: no line feed at the end"
//   "malformed folder record: line N" (a line that is not what the format
//     above allows there, an entry out of order or past the bound included)
//   "malformed folder record: no end line"
Result<Record> Parse(std::string_view file);

// The file for `record`, or an error when it breaks a rule above (a path
// the format cannot hold, entries out of order, past a bound): the caller
// then keeps no record. Parse reads the text back to the same record.
Result<std::string> Format(const Record& record);

// Whether `path` may stand in a record (the <path> rule above).
bool IsRecordPath(std::string_view path);

}  // namespace pelmoradin::folderrecord
