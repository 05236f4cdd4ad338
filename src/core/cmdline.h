// Windows command-line rules. Only OS-independent code: quoting and splitting
// are pure text work and are also built natively for sanitizers and fuzzing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmoradin::cmdline {

// Quotes one argument so that SplitCommandLine (and the C runtime of the
// child) gives it back unchanged.
std::string QuoteArg(std::string_view arg);

// The arguments quoted one by one and joined by single blanks.
std::string BuildCommandLine(const std::vector<std::string>& args);

// Splits a raw command line; the exact inverse of BuildCommandLine.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Splits a PATH value at semicolons outside double quotes, then removes the
// quotes:  `a;"b;c";d` -> {"a", "b;c", "d"}.  An empty value gives no entries.
std::vector<std::string> SplitPathList(std::string_view list);

// PATHEXT as the executable search uses it: lower-cased, split at
// semicolons, empty pieces dropped, a dot put in front of a piece that lacks
// one. An empty value gives {".com", ".exe", ".bat", ".cmd"}.
std::vector<std::string> SplitPathExt(std::string_view pathext);

// The environment a child gets: ours, in its order, with "SYSTEMROOT=" and
// `systemRoot` appended when no entry names SYSTEMROOT (in any letter case);
// many Windows programs cannot start without it.
std::vector<std::string> ChildEnvironment(std::vector<std::string> entries,
                                          std::string_view systemRoot);

// Double-quotes a text for an error message, escaping backslashes and double
// quotes inside it:  C:\a"b -> "C:\\a\"b".
std::string QuoteForMessage(std::string_view text);

}  // namespace pelmoradin::cmdline
