// Log lines (standard error) and console lines (standard output).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/logline.h"  // EscapeOutside, for the outside parts of a message

namespace pelmoradin {

// One log line with the local date and time; several parts are joined by
// single blanks.
void Log(std::string_view message);
void Log(std::initializer_list<std::string_view> parts);

// The current local time as the failure report states it:
// "2006-01-02 15:04:05.1234567 -0700 MST m=+3.000000001".
std::string LocalTimeText();

// Text for standard output, written as it is in one piece.
void Print(std::string_view text);

// Whether log and console lines also go to the log file in the home
// directory (see logline.h). Only the launcher itself turns it on: the test
// programs that share this code leave no log files behind.
void UseLogFile(bool on);

}  // namespace pelmoradin
