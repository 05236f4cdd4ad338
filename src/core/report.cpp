// Only OS-independent code.
#include "core/report.h"

#include "core/text.h"
#include "core/utf8.h"

namespace pelmoradin {
std::string QuoteJson(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00" + text::HexLower(std::string_view(&text[i], 1));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune rune = utf8::Decode(text, i);
    if (!rune.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const size_t n = rune.length;
    const std::string_view seq = text.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string EncodeFailureReport(const std::vector<std::string>& failures) {
  if (failures.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < failures.size(); ++i) {
    out += "\t" + QuoteJson(failures[i]);
    if (i + 1 < failures.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.push_back(']');
  return out;
}

}  // namespace pelmoradin
