#include "lib/printable.h"

#include "core/text.h"
#include "core/utf8.h"

namespace pelmoradin::release {

std::string PrintableLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    const bool control = r.code < 0x20 || (r.code >= 0x7f && r.code <= 0x9f);
    if (r.valid && !control) {
      out.append(text.substr(i, r.length));
    } else {
      // Each byte by its value: a C1 control takes two.
      for (size_t k = 0; k < r.length; ++k) out += "\\x" + text::HexLower(text.substr(i + k, 1));
    }
    i += r.length;
  }
  return out;
}

}  // namespace pelmoradin::release
