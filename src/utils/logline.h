// Text of log lines. Only OS-independent code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pelmoradin {

// A local wall-clock reading, as the platform reports it.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;
};

// "2006/01/02 15:04:05 message\n": the line feed is added unless the message
// already ends in one.
std::string FormatLogLine(const CivilTime& now, std::string_view message);

// The parts of a message joined by single blanks, whatever they hold:
// {"PID: ", "42"} -> "PID:  42".
std::string JoinMessage(std::initializer_list<std::string_view> parts);

}  // namespace pelmoradin
