#include "core/logline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmoradin {
namespace {

TEST(LogLine, TimeFormatAndLineEnd) {
  const CivilTime t{2026, 3, 7, 9, 5, 2, 999'999'999};
  EXPECT_EQ(FormatLogLine(t, "O programa está atualizado."),
            "2026/03/07 09:05:02 O programa está atualizado.\n");
  EXPECT_EQ(FormatLogLine(t, "already ended\n"), "2026/03/07 09:05:02 already ended\n");
  EXPECT_EQ(FormatLogLine(t, ""), "2026/03/07 09:05:02 \n");
}

TEST(LogLine, PartsJoinedBySingleBlanks) {
  EXPECT_EQ(JoinMessage({"Aplicação Java inicializada. PID: ", "4242"}),
            "Aplicação Java inicializada. PID:  4242");
  EXPECT_EQ(JoinMessage({"Erro ao iniciar aplicação Java:", "exec: \"x\": file does not exist"}),
            "Erro ao iniciar aplicação Java: exec: \"x\": file does not exist");
  EXPECT_EQ(JoinMessage({"a", "", "b"}), "a  b");
  EXPECT_EQ(JoinMessage({}), "");
}

// Outside text never ends a line or forges one; normal texts are untouched.
TEST(LogLine, OutsideTextIsEscaped) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"12\r\n2026/01/01 00:00:00 forged", R"(12\r\n2026/01/01 00:00:00 forged)"},
      {"a\tb\x0b" "c\x1b[2Jd\x7f", R"(a\tb\x0bc\x1b[2Jd\x7f)"},
      {std::string("nul\0byte", 8), R"(nul\x00byte)"},
      {"next line\xC2\x85here", R"(next line\xc2\x85here)"},  // U+0085, NEL
      {"\xC2\xA0 \xC2\x9F", "\xC2\xA0 \\xc2\\x9f"},               // U+00A0 is kept
      {R"(C:\Quenvalira/VERSION: Access denied.)", R"(C:\Quenvalira/VERSION: Access denied.)"},
      {"Atualização, ação", "Atualização, ação"},
      {"ends in \xC2", "ends in \xC2"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeOutside(c.in), c.out) << c.in;
  const CivilTime t{2026, 3, 7, 9, 5, 2, 0};
  EXPECT_EQ(FormatLogLine(t, JoinMessage({"Problema:", EscapeOutside("x\ny")})),
            "2026/03/07 09:05:02 Problema: x\\ny\n");
}

TEST(LogFile, RotationDecision) {
  struct Case {
    uint64_t size;
    size_t line;
    bool rotate;
  } cases[] = {
      {0, 10, false},                          // a fresh file
      {0, kLogFileLimit + 1, false},           // one huge line still goes in, once
      {kLogFileLimit - 10, 10, false},         // exactly full
      {kLogFileLimit - 10, 11, true},          // one byte over
      {kLogFileLimit, 1, true},
      {kLogFileLimit + 500, 0, true},          // already past (grown by another writer)
      {1, kLogFileLimit, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRotate(c.size, c.line), c.rotate) << c.size << " + " << c.line;
  }
}

TEST(LogFile, ProgressLinesFoldToTheirLastState) {
  struct Case {
    std::vector<std::string> printed;
    std::string file;  // everything written to the file, in order
  } cases[] = {
      {{"\rT a:   0%", "\rT a:  50%", "\rT a: 100%", "\n"}, "T a: 100%\n"},
      // Two transfers in a row: one line each.
      {{"\rT a: 100%", "\n", "\rT b:  40%", "\rT b: 100%", "\n"}, "T a: 100%\nT b: 100%\n"},
      // The other thread's line in mid-transfer comes first; the transfer's
      // last state follows at its end.
      {{"\rT a:  10%", "A aplicação Java finalizou: <nil>\n", "\rT a: 100%", "\n"},
       "A aplicação Java finalizou: <nil>\nT a: 100%\n"},
      // A transfer that failed before its first chunk: its line end only.
      {{"\n"}, "\n"},
      // Log lines pass unchanged, whatever they hold.
      {{"2026/03/07 09:05:02 x\r\n", "2026/03/07 09:05:02 y\n"},
       "2026/03/07 09:05:02 x\r\n2026/03/07 09:05:02 y\n"},
      // A state left pending at the end is not written.
      {{"\rT a:  10%"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ProgressFold fold;
    std::string file;
    for (const std::string& text : c.printed) file += FoldForFile(fold, text);
    EXPECT_EQ(file, c.file) << ::testing::PrintToString(c.printed);
  }
}

}  // namespace
}  // namespace pelmoradin
