// Only OS-independent code.
#include "core/cmdline.h"

#include "core/text.h"

namespace pelmoradin::cmdline {

// Quoting, as the Microsoft C runtime reads it back:
//   - ""                 -> ""   (an empty argument must still take a place)
//   - no blank, tab, quote or backslash -> unchanged
//   - a blank or tab     -> the whole argument in double quotes
//   - a double quote     -> escaped with one backslash, plus one more for each
//                           backslash directly before it:   a\"b -> a\\\"b
//   - backslashes before the closing quote are doubled:    "a b\\" for `a b\`
//   - any other backslash stays as it is:                  C:\x -> C:\x
std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  if (hasSpace) out.push_back('"');
  size_t slashes = 0;  // backslashes seen directly before the current character
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before a quote are escaped, then the quote itself.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    // Trailing backslashes would otherwise escape the closing quote.
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string BuildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += QuoteArg(args[i]);
  }
  return line;
}

// Splitting, the reverse of QuoteArg:
//   - outside quotes, blanks and tabs separate arguments;
//   - 2n backslashes + quote -> n backslashes, and the quote opens or closes a
//     quoted stretch; 2n+1 backslashes + quote -> n backslashes and a literal
//     quote;
//   - inside a quoted stretch, "" gives one literal quote and closes it
//     (the C runtime's rule before 2008, which the quoting never relies on);
//   - backslashes not followed by a quote are literal.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    bool inQuote = false;
    size_t slashes = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else {
          if (inQuote && i + 1 < line.size() && line[i + 1] == '"') {
            arg.push_back('"');
            ++i;
          }
          inQuote = !inQuote;
        }
        slashes = 0;
        continue;
      }
      if ((c == ' ' || c == '\t') && !inQuote) break;
      arg.append(slashes, '\\');
      slashes = 0;
      arg.push_back(c);
    }
    arg.append(slashes, '\\');
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  bool inQuote = false;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '"') {
      inQuote = !inQuote;
    } else if (list[i] == ';' && !inQuote) {
      out.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(list.substr(start));
  for (std::string& entry : out) std::erase(entry, '"');
  return out;
}

std::vector<std::string> SplitPathExt(std::string_view pathext) {
  std::vector<std::string> exts;
  size_t start = 0;
  while (start <= pathext.size()) {
    size_t end = pathext.find(';', start);
    if (end == std::string_view::npos) end = pathext.size();
    std::string piece = text::AsciiLower(pathext.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece[0] != '.') piece.insert(piece.begin(), '.');
    exts.push_back(std::move(piece));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

std::vector<std::string> ChildEnvironment(std::vector<std::string> entries,
                                          std::string_view systemRoot) {
  constexpr std::string_view kName = "SYSTEMROOT=";
  for (const std::string& entry : entries) {
    if (text::AsciiUpper(std::string_view(entry).substr(0, kName.size())) == kName) return entries;
  }
  entries.push_back(std::string(kName) + std::string(systemRoot));
  return entries;
}

std::string QuoteForMessage(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pelmoradin::cmdline
