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

// Text from outside the launcher (a VERSION file, a URL, a server's or the
// system's error text, a path from the environment) as it enters a log or
// console line: a control character in it could end the line and forge the
// next one, so each is written as an escape instead:
//   - CR, LF and TAB as \r, \n and \t;
//   - every other byte below 0x20, and DEL, as \xHH (two lowercase digits);
//   - the C1 controls U+0080 to U+009F (NEL among them) as the \xHH of
//     both of their UTF-8 bytes: "\xc2\x85".
// Everything else, backslashes and other UTF-8 included, is kept as it is,
// so a Windows path or a normal error text reads exactly as before.
//   "12\r\n2026/01/01 00:00:00 forged" -> "12\\r\\n2026/01/01 00:00:00 forged"
std::string EscapeOutside(std::string_view text);

// ---- The log file in the home directory ---------------------------------------
// Every log and console line also goes to kLogFileName, so that a launcher
// with no standard streams (started at logon, or by the hand-over) can still
// be seen into. The file is bounded: a line that would take it past
// kLogFileLimit first moves it to kPreviousLogFileName, replacing the older
// one, so at most about two limits' worth stays on disk.
inline constexpr std::string_view kLogFileName = "pelmoradin.log";
inline constexpr std::string_view kPreviousLogFileName = "pelmoradin.old.log";
inline constexpr uint64_t kLogFileLimit = uint64_t{1} << 20;  // 1 MiB

// Whether a file of `size` bytes is moved aside before a line of
// `lineLength` bytes is appended. An empty file never is, so a single line
// longer than the limit is still written (once).
bool ShouldRotate(uint64_t size, size_t lineLength);

// Progress lines go to the file once per transfer, not once per chunk:
//   - a text that starts with a carriage return and holds no line end is a
//     progress state; it replaces the pending one and writes nothing yet;
//   - a text that starts with a line end while a state is pending (the end
//     of the transfer) writes that last state, without its carriage return,
//     followed by the text;
//   - any other text (another thread's line in mid-transfer) is written as
//     it is and the state stays pending.
//   "\rX:  3%", "\rX: 100%", "\n" -> "X: 100%\n"
struct ProgressFold {
  std::string pending;
};
std::string FoldForFile(ProgressFold& fold, std::string_view printed);

}  // namespace pelmoradin
