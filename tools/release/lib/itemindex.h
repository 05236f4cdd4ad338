// The index a release publishes beside an item (items/<sha256>/<file>.index),
// made from the item's bytes alone: a block index (core/blockindex.h) for a
// file item, an entry index (core/folderindex.h) for a folder item's zip.
// A launcher that has an older copy fetches it, then only the parts it
// lacks. build writes it, verify makes it again and compares.
#pragma once

#include <string>

#include "core/error.h"

namespace pelmoradin::release {

// The suffix of an index file beside its item, in the store and in URLs.
inline constexpr const char* kIndexSuffix = ".index";

// The index of one item's bytes, or why it has none.
struct ItemIndex {
  std::string file;     // the index file's bytes; empty when the item has none
  std::string refused;  // why the item has none: "" when it has one
};

// The index of the item open in `fd` (read from its start; `path` names it
// in errors): its folder index when `folder` (the file is then the folder's
// zip), else its block index. The file is streamed once, a block or a chunk
// at a time, so memory stays flat in its size. No index (`refused` says
// why): an empty file, an index the format cannot carry (a name or an entry
// count its rules refuse) or one past blockindex::kMaxIndexBytes. An error:
// the file cannot be read, or the zip is not one the launcher reads.
Result<ItemIndex> MakeItemIndex(int fd, const std::string& path, bool folder);

}  // namespace pelmoradin::release
