// The version manifest and the VERSION file: records and their decoding.
// Only OS-independent code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pelmoradin {

struct urlAndHash {
  std::string URL;   // "url"
  std::string Hash;  // "hash": SHA-256, 64 lowercase hex digits
};

struct itemDownload {
  urlAndHash Multiarch;  // "multiarch": used when its URL is not empty
  urlAndHash Amd64;      // "amd64": used otherwise
  urlAndHash X32;        // "x32": decoded, never used
};

struct itemToUpdate {
  bool Folder = false;    // "folder": a folder delivered as a zip archive
  std::string Action;     // "action": "update", "updateLauncher" or "remove"
  std::string Name;       // "name": path relative to the home directory
  itemDownload Download;  // "download"
};

struct newVersion {
  int64_t Version = 0;              // "version"
  std::vector<itemToUpdate> Files;  // "files"
};

// Decodes the first JSON value of a manifest body:
//   - keys match their field exactly, else regardless of ASCII case (with
//     U+017F for s and U+212A for k); unknown keys are skipped;
//   - a value of the wrong type is a type error, reported once the whole
//     value has been read; the record is then dropped;
//   - null leaves a field as it is, but empties "files";
//   - a key given twice: the later value wins; a second "files" array
//     decodes into the earlier items position by position;
//   - "version" takes integers in the signed 64-bit range only;
//   - anything after the first value is not read; a byte-order mark, an
//     empty body or a syntax error fail.
Result<newVersion> DecodeManifest(std::string_view body);

// The VERSION file's content: surrounding white space (ASCII and Unicode
// spaces) trimmed, then an optional sign and decimal digits only.
Result<int64_t> ParseVersion(std::string_view content);

}  // namespace pelmoradin

namespace pelmoradin {

// Checks an item's Name before anything is touched for it: not empty, not
// rooted, no drive letter (nor any other colon, which would name an NTFS
// stream), and with both slashes taken as separators it must stay strictly
// inside the home directory ("a/../b" is fine, "a/.." and "../x" are not).
Error CheckItemName(std::string_view name);

}  // namespace pelmoradin
