// Zip container reading. Only OS-independent code: the bytes come through a
// positional read function, so the same reader serves files on Windows and
// in-memory archives in the fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/inflate.h"

namespace pelmoradin::zip {

// Error texts of the format, as callers print them.
inline constexpr const char* kErrFormat = "zip: not a valid zip file";
inline constexpr const char* kErrAlgorithm = "zip: unsupported compression algorithm";
inline constexpr const char* kErrChecksum = "zip: checksum error";
inline constexpr const char* kErrUnexpectedEof = "unexpected EOF";
// Two entries share bytes, or an entry runs into the central directory:
// "zip: entry \"b\" overlaps entry \"a\"",
// "zip: entry \"a\" overlaps the central directory".
inline constexpr const char* kErrOverlapPrefix = "zip: entry \"";

// Reads up to `size` bytes at `offset`; fewer only at the end of the data.
using ReadAt = std::function<Result<size_t>(uint64_t offset, char* buffer, size_t size)>;

// One central-directory record, sizes and offset already widened by ZIP64.
struct Entry {
  std::string name;  // raw bytes as stored
  uint16_t creatorVersion = 0;  // "version made by": host system in the high byte
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint32_t externalAttributes = 0;
};

// The entries of an archive of `size` bytes, in central-directory order.
// Each entry's bytes, from its local header to the end of its compressed
// data, must lie apart from every other entry's and before the central
// directory: records that point into one another's data would extract the
// same compressed bytes many times over (a small archive that writes
// terabytes), so such an archive is refused as a whole.
Result<std::vector<Entry>> ReadDirectory(const ReadAt& readAt, uint64_t size);

struct Mode {
  uint32_t permissions = 0;  // rwx bits, e.g. 0644
  bool isDir = false;
};

// Permission bits and the directory flag, from the creating host system:
//   - 0 (MS-DOS), 11, 14 (VFAT): 0666, 0444 with the DOS read-only bit
//     (0x01); a folder (DOS bit 0x10) 0777 or 0555;
//   - 3 (Unix), 19 (macOS): the low nine bits of the upper external
//     attributes; a folder when their file type is 0x4000;
//   - any other host: no bits at all.
// A name ending in '/' is always a folder.
Mode ModeOf(const Entry& entry);

// Streams one entry's data, decompressing as it goes. Its size and CRC-32
// are checked once the data has been read to the end.
struct EntryReader {
  ReadAt readAt;
  Entry entry;
  uint64_t position = 0;       // next compressed byte to fetch
  uint64_t compressedLeft = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool finished = false;
  Error sticky;                // once failed, every later read fails alike
  bool deflated = false;       // else stored
  inflate::Inflater inflater;

  EntryReader();
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();
};

// Opens an entry's data: reads the local header to find where it starts.
// Only stored (0) and deflated (8) entries can be opened.
Result<EntryReader> OpenEntry(const ReadAt& readAt, const Entry& entry);

// Where an entry is written: `destination` and the entry's name joined by the
// Windows rules (both slashes, "." and ".." resolved). The name must pass
// the containment rule (path::IsContained), else "<path> is an illegal
// filepath".
Result<std::string> ExtractionPath(std::string_view destination, std::string_view name);

// Reads up to `size` decompressed bytes; 0 bytes and no error at the end.
Result<size_t> ReadEntry(EntryReader& reader, char* buffer, size_t size);

}  // namespace pelmoradin::zip
