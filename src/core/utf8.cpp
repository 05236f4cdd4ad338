// Only OS-independent code.
#include "core/utf8.h"

namespace pelmoradin::utf8 {

Rune Decode(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {};
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {};
    if (c == 0xE0 && byte(1) < 0xA0) return {};   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return {};  // surrogate
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)),
            3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    if (c == 0xF0 && byte(1) < 0x90) return {};   // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return {};  // past U+10FFFF
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                  ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
            4, true};
  }
  return {};  // a continuation byte, C0, C1 or F5 and above
}

}  // namespace pelmoradin::utf8
