// Lines of output that carry text from outside (a published name, a URL, a
// server's message, a log's path) and must stay one line each.
#pragma once

#include <string>
#include <string_view>

namespace pelmoradin::release {

// A line of output as printed: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 become "\xNN", so that a hostile name, action or URL
// can neither break the line nor forge another.
std::string PrintableLine(std::string_view text);

}  // namespace pelmoradin::release
