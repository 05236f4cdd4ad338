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
// lowercase hex digits. `remove` items need only their name.
Error CheckManifestItem(const itemToUpdate& item);

// Checks that a zip file extracts under the launcher's rules: every entry's
// path stays inside its folder, and every entry reads to its end with its
// size and CRC-32 right.
Error CheckArchive(const std::string& zipPath, const std::string& folderName);

}  // namespace pelmoradin::release
