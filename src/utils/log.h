// Log lines (standard error) and console lines (standard output).
#pragma once

#include <initializer_list>
#include <string_view>

namespace pelmoradin {

// One log line with the local date and time; several parts are joined by
// single blanks.
void Log(std::string_view message);
void Log(std::initializer_list<std::string_view> parts);

// Text for standard output, written as it is in one piece.
void Print(std::string_view text);

}  // namespace pelmoradin
