// The signature file published beside the manifest (version.json.sig):
// reading and writing its text. Only OS-independent code; the cryptography
// lives with whoever signs (the release tool) and verifies (the launcher).
//
// The file, byte for byte (UTF-8, every line ends in LF, no other lines):
//   pelmoradin-signatures 1
//   ecdsa-p256-sha256 <key id> <signature>
//   ...
//   - one to 16 signature lines, each key id at most once, the whole file
//     at most 4096 bytes, a final LF;
//   - <key id>: 64 lowercase hex digits, the SHA-256 of the public key's DER
//     SubjectPublicKeyInfo (the key's fingerprint);
//   - <signature>: 128 lowercase hex digits, r then s (32 bytes each,
//     big-endian, zero-padded) of an ECDSA P-256 signature over the SHA-256
//     of version.json's exact bytes: the form Windows' BCryptVerifySignature
//     takes.
// Anything else is refused as a whole, an unknown algorithm name included:
// a file that cannot be read strictly cannot be trusted in part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmoradin::signature {

inline constexpr std::string_view kHeader = "pelmoradin-signatures 1";
inline constexpr std::string_view kAlgorithm = "ecdsa-p256-sha256";
inline constexpr size_t kMaxEntries = 16;
inline constexpr size_t kMaxFileSize = 4096;

struct Entry {
  std::array<uint8_t, 32> keyId{};      // SHA-256 of the key's DER SubjectPublicKeyInfo
  std::array<uint8_t, 64> signature{};  // r || s, each 32 bytes big-endian
};

// Reads a signature file. Errors, short and plain for any caller to wrap:
//   "malformed signature file: more than 4096 bytes"
//   "malformed signature file: no line feed at the end"
//   "malformed signature file: line N" (a line that is not the header or a
//     signature line as above; line 18 and later: "more than 16 signatures")
//   "malformed signature file: line N repeats a key id"
//   "malformed signature file: no signature"
Result<std::vector<Entry>> Parse(std::string_view file);

// The file for these entries. The caller gives one to kMaxEntries entries
// with distinct key ids; Parse reads the text back to the same entries.
std::string Format(const std::vector<Entry>& entries);

}  // namespace pelmoradin::signature
