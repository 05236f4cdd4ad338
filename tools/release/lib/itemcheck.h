// What the launcher would make of a manifest's item: its declared fields,
// and for a folder its archive, checked by the launcher's own rules before a
// desktop fetches them.
#pragma once

#include <string>

#include "core/error.h"
#include "core/manifest.h"

namespace pelmoradin::release {

// Checks one item's declared fields before anything is fetched: a known
// action, a name the launcher accepts, an https URL and a hash of 64
// lowercase hex digits, and the same of its index when it names one.
// `remove` items need only their name.
Error CheckManifestItem(const itemToUpdate& item);

// Checks that a zip file extracts under the launcher's rules: every entry's
// path stays inside its folder, and every entry reads to its end with its
// size and CRC-32 right.
Error CheckArchive(const std::string& zipPath, const std::string& folderName);

// Checks an item's index as fetched or read (`index`, at most one byte past
// blockindex::kMaxIndexBytes taken) against what the launcher demands of
// it and what build would publish: within the bound, its SHA-256 the
// manifest's index hash, decoded by the launcher's own decoder, and byte
// for byte the index of the item's bytes in `itemPath` (lib/itemindex.h).
// `where` names it in the reasons ("served", "file <path>"):
//   "index hash differs: manifest <hash>, served <hash>"
//   "index served: not the index of the item's bytes (build makes another)"
Error CheckItemIndex(const itemToUpdate& item, const std::string& index, const std::string& where,
                     const std::string& itemPath);

}  // namespace pelmoradin::release
