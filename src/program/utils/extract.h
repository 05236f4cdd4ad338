// Extracting a zip archive into a folder.
#pragma once

#include <string>
#include <vector>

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

}  // namespace pelmoradin
