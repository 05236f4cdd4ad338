// The entry index of a folder item's archive: for each entry, what the
// archive's central directory says of it, where its bytes lie and the
// SHA-256 of its content, so that a launcher can take the files it already
// has from the installed folder and fetch only the other entries, each by
// a range of the archive's own URL. Only OS-independent code.
//
// The file, byte for byte (UTF-8 text, every line ends in LF):
//   pelmoradin-folder-index 1
//   archive <size>
//   entry <method> <flags> <crc32> <compressed> <uncompressed> <offset> <end> <creator> <external> <sha256> <name>
//   ...
//   end
//   - numbers decimal without leading zeros, except <crc32>: 8 lowercase
//     hex digits; <offset> is the entry's local header, <end> the end of
//     its compressed data: the range [offset, end) holds everything
//     zip::OpenEntry reads of it, and ranges of two entries never overlap;
//     end <= size;
//   - <sha256>: 64 lowercase hex digits, the SHA-256 of the uncompressed
//     content; "-" for a folder entry (a name ending in '/');
//   - <name>: the rest of the line, the entry's name as stored, any bytes
//     but LF, CR and NUL;
//   - the entries in the archive's central-directory order, at most
//     kMaxEntries of them; the file at most blockindex::kMaxIndexBytes.
// Anything else is refused whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/zip.h"

namespace pelmoradin::folderindex {

inline constexpr std::string_view kHeader = "pelmoradin-folder-index 1";
inline constexpr size_t kMaxEntries = 20'000;

struct Entry {
  zip::Entry entry;    // as the central directory gives it
  uint64_t end = 0;    // the end of its compressed data in the archive
  std::string sha256;  // "" for a folder entry
};

struct Index {
  uint64_t archiveSize = 0;
  std::vector<Entry> entries;
};

// Reads an index; errors are short: "folder index: line N" and the like.
Result<Index> Decode(std::string_view file);
// The file for `index`, or an error when a name or a range breaks a rule
// above (the publisher then publishes no index for the folder).
Result<std::string> Encode(const Index& index);

}  // namespace pelmoradin::folderindex
