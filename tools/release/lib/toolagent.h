// How pelmoradin-release names itself to the update server: the
// User-Agent of its own requests (verify), by which `fleet` leaves them
// out of the desktops it counts. The launcher says "pelmoradin".
#pragma once

#include <string>
#include <string_view>

namespace pelmoradin::release {

inline constexpr std::string_view kToolAgentPrefix = "pelmoradin-release/";

// "pelmoradin-release/<the tool's version>".
inline std::string ToolUserAgent() { return std::string(kToolAgentPrefix) + PELMORADIN_RELEASE_TOOL_VERSION; }

}  // namespace pelmoradin::release
