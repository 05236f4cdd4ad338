// Only OS-independent code.
#include "core/logline.h"

#include <cstdio>

namespace pelmoradin {

std::string FormatLogLine(const CivilTime& now, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
  std::string line(stamp);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

std::string JoinMessage(std::initializer_list<std::string_view> parts) {
  std::string message;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) message.push_back(' ');
    message.append(part);
    first = false;
  }
  return message;
}

std::string EscapeOutside(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      hex(out, byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      hex(out, byte);
      hex(out, next);
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

bool ShouldRotate(uint64_t size, size_t lineLength) {
  return size > 0 && size + lineLength > kLogFileLimit;
}

std::string FoldForFile(ProgressFold& fold, std::string_view printed) {
  const bool isProgress = !printed.empty() && printed.front() == '\r' &&
                          printed.find('\n') == std::string_view::npos;
  if (isProgress) {
    fold.pending.assign(printed.substr(1));
    return {};
  }
  if (!fold.pending.empty() && !printed.empty() && printed.front() == '\n') {
    std::string text = std::move(fold.pending);
    fold.pending.clear();
    text.append(printed);
    return text;
  }
  return std::string(printed);
}

}  // namespace pelmoradin
