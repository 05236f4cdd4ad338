// The failure report FAILURES_UPDATER.json. Only OS-independent code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmoradin {

// A JSON string with the escaping the report uses: quote and backslash as
// backslash pairs; \n, \r, \t; other control characters and < > & as
// \u00XX (lowercase hex); each byte that is not valid UTF-8 as \ufffd;
// U+2028 and U+2029 as \u2028 and \u2029; everything else unchanged.
std::string QuoteJson(std::string_view text);

// The report: a JSON array of strings, one tab of indentation, lines ended
// by a line feed alone, and no line end after the closing bracket:
//   [\n\t"first",\n\t"second"\n]
std::string EncodeFailureReport(const std::vector<std::string>& failures);

}  // namespace pelmoradin
