// UTF-8 decoding, strict: the one decoder of the program. Only
// OS-independent code.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmoradin::utf8 {

struct Rune {
  char32_t code = 0xFFFD;
  size_t length = 1;
  bool valid = false;
};

// The sequence at s[i]. An invalid one (a stray continuation byte, a
// truncated sequence, an overlong form such as C0 A0, a surrogate, a value
// past U+10FFFF) reads as U+FFFD, one byte long, not valid.
Rune Decode(std::string_view s, size_t i);

}  // namespace pelmoradin::utf8
