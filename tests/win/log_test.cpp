// The log file under real Win32 files: two threads writing across a
// rotation leave whole lines, in each thread's order, none lost.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "helpers.h"
#include "program/utils/log.h"
#include "core/logline.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

TEST(LogFile, TwoThreadsAcrossARotation) {
  TempDir home("logfile");
  ScopedEnv env("QUENVALIRA_HOME", home.Path());
  constexpr int kLines = 600;  // per thread; 1,200 lines of 1 KiB rotate once
  const std::string filler(1000, 'p');
  UseLogFile(true);
  auto writer = [&](char name) {
    for (int i = 0; i < kLines; ++i) {
      Print(std::string(1, name) + " " + std::to_string(i) + " " + filler + "\n");
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  UseLogFile(false);

  const std::string previous = ReadText(home.Path(std::string(kPreviousLogFileName)));
  const std::string current = ReadText(home.Path(std::string(kLogFileName)));
  EXPECT_GT(previous.size(), 0u);
  EXPECT_LE(previous.size(), kLogFileLimit);
  EXPECT_LE(current.size(), kLogFileLimit);
  std::istringstream lines(previous + current);
  std::string line;
  int next[2] = {0, 0};
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    char name = 0;
    int number = -1;
    std::string rest;
    fields >> name >> number >> rest;
    ASSERT_TRUE(name == 'a' || name == 'b') << line.substr(0, 40);
    ASSERT_EQ(number, next[name - 'a']) << line.substr(0, 40);
    ASSERT_EQ(rest, filler);
    ++next[name - 'a'];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
}  // namespace pelmoradin
