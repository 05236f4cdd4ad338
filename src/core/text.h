// Small text helpers shared by the whole program. Only OS-independent code.
#pragma once

#include <string>
#include <string_view>

namespace pelmoradin::text {

// ASCII letters only: names, keys and extensions that Windows and the
// manifest compare without regard to case. Other bytes, UTF-8 included,
// pass unchanged.
char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Bytes as lowercase hexadecimal digits, two per byte: "\x1f\xa0" -> "1fa0".
std::string HexLower(std::string_view bytes);

}  // namespace pelmoradin::text
