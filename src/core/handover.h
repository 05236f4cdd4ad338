// The record of a launcher hand-over that has not finished yet: which
// launcher the installed pelmoradin.exe is to become, and for which
// version. Only OS-independent code: the launcher writes and reads it
// (program/updater/launcher.cpp), the name rule keeps it (core/ownnames.h).
//
// The file, byte for byte: the version in decimal (an optional "-", then
// digits, within the signed 64-bit range), one blank, the SHA-256 of the new
// launcher as 64 lowercase hex digits, and a line feed; nothing else:
//   "42 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
// Anything else, a file cut short included, is no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmoradin {

struct HandOverRecord {
  int64_t version = 0;  // the version whose run downloaded the launcher
  std::string sha256;   // its hash as the manifest gave it
};

// The longest record: "-9223372036854775808", a blank, 64 digits, LF.
inline constexpr size_t kHandOverRecordMaxBytes = 20 + 1 + 64 + 1;

std::string EncodeHandOverRecord(const HandOverRecord& record);

// Fails, with a text saying what is wrong, on anything but one whole record.
Result<HandOverRecord> DecodeHandOverRecord(std::string_view text);

}  // namespace pelmoradin
