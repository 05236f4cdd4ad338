// File and process helpers shared by the launcher and the updater.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pelmoradin {

// A windowless child command for `path` with `args`, not started yet: the
// null device as its standard streams, our environment and working folder.
std::shared_ptr<platform::Command> Cmd(const std::string& path,
                                       const std::vector<std::string>& args);

// Copies the whole of `src` over `dst` (created or truncated, 0666), flushed
// to the disk before it is closed. The result of the flush and of closing
// `dst` is returned, so a failed final write shows.
Error CopyFile(const std::string& src, const std::string& dst);

// SHA-256 of a file's content as 64 lowercase hex digits; streamed, so memory
// does not grow with the file.
Result<std::string> Checksum(const std::string& filename);
// The same for a file already open for reading, from its first byte
// whatever its position.
Result<std::string> Checksum(platform::File& file);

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

}  // namespace pelmoradin
