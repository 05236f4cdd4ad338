// The resources of a Windows program (a PE image), read from its bytes:
// what the release tool reads back from the launcher it publishes. Only
// OS-independent code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmoradin::peresource {

inline constexpr uint16_t kTypeRcdata = 10;  // RT_RCDATA

// The bytes of the resource of this type and integer id (its first
// language), from the image's resource section. Every offset is checked
// against the bytes given; data after the image (an overlay) is ignored.
// Errors: "not a Windows program (...)" for an image that is not a PE file
// with a resource section, "no resource <type>/<id>" when it lacks the
// resource, "damaged resource section (...)".
Result<std::string> Find(std::string_view image, uint16_t type, uint16_t id);

}  // namespace pelmoradin::peresource
