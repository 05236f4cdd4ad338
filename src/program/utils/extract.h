// Extracting a zip archive into a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/folderindex.h"
#include "core/zip.h"
#include "platform/platform.h"

namespace pelmoradin {

// Unpacks the zip archive `src` under the folder `destination`, refusing any
// entry that would land outside it. Nothing is written when the sizes the
// archive declares for its files add up to more than the volume's free
// space: "espaço em disco insuficiente para extrair <destination>: <N> bytes
// necessários, <M> livres". Returns the paths handled so far, also on error;
// entries written before an error stay on disk.
Result<std::vector<std::string>> Unzip(const std::string& src, const std::string& destination);

// Unzip with the files written under `staging` instead: entries are checked
// against, named after and reported under `destination`, the folder that
// `staging` is to replace once it is whole.
Result<std::vector<std::string>> UnzipInto(const std::string& src, const std::string& destination,
                                           const std::string& staging);
// The same for an archive already open for reading.
Result<std::vector<std::string>> UnzipInto(platform::File& archive, const std::string& destination,
                                           const std::string& staging);

// One file as an extraction wrote it: its path below the destination,
// elements separated by '/' as the archive names it, and the size and
// SHA-256 (64 lowercase hex digits) of the bytes that went to the disk.
struct ExtractedFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

// UnzipInto that also tells, in `written`, each file it wrote completely,
// in the archive's order (an entry that names a file again comes again).
// The hashes are taken from the bytes on their way to the disk: what the
// extraction leaves can be described without reading it back.
Result<std::vector<std::string>> UnzipInto(platform::File& archive, const std::string& destination,
                                           const std::string& staging,
                                           std::vector<ExtractedFile>& written);

// UnzipInto for a folder described by its index (core/folderindex.h)
// instead of an archive on the disk, in the index's order: the content of
// entry i is copied from the installed file `copyFrom[i]` when that is not
// empty, else extracted from its compressed bytes, read through `readAt`
// at the archive's offsets the index gives. A copy is hashed as it is
// written and holds no more bytes than the entry declares. Every file
// written must have the SHA-256 the index gives for its entry, else the
// extraction stops at it: "folder index: NAME: the content does not match
// its SHA-256". The rest is UnzipInto's: names, room, modes, flushes.
Result<std::vector<std::string>> UnzipIndexInto(const folderindex::Index& index,
                                                const std::vector<std::string>& copyFrom,
                                                const zip::ReadAt& readAt,
                                                const std::string& destination,
                                                const std::string& staging,
                                                std::vector<ExtractedFile>& written);

}  // namespace pelmoradin
