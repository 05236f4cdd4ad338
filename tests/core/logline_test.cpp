#include "utils/logline.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelmoradin
