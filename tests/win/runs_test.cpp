// The bounded waits around an update run, in virtual time, and the name
// that stands for a home directory.
#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/win32.h"
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/utils.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;
using namespace std::chrono_literals;

TEST(PollUntil, GivesUpAfterTheLimitAndStopsAsSoonAsDone) {
  struct Case {
    int doneAfter;  // calls before `done` holds; -1 never
    std::chrono::nanoseconds limit;
    bool held;
    std::chrono::nanoseconds slept;
    int calls;
  } cases[] = {
      {0, 10s, true, 0s, 1},
      {3, 10s, true, 300ms, 4},
      {-1, 10s, false, 10s, 101},
      {-1, 0s, false, 0s, 1},  // no wait at all: asked once
      {100, 10s, true, 10s, 101},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const auto before = clock::Slept();
    const bool held = clock::PollUntil(
        [&] {
          ++calls;
          return c.doneAfter >= 0 && calls > c.doneAfter;
        },
        c.limit);
    EXPECT_EQ(held, c.held) << c.doneAfter;
    EXPECT_EQ(clock::Slept() - before, c.slept) << c.doneAfter;
    EXPECT_EQ(calls, c.calls) << c.doneAfter;
  }
}

class StopJava : public ::testing::Test {
 protected:
  ScopedEnv mode{"FAKEJAVA_MODE", "run"};
  ScopedEnv limit{"FAKEJAVA_MAX_SECONDS", "30"};
  std::string java = ToolPath("java.exe");
};

// The run must not start while the terminated application may still hold
// its files: when stopJavaApplication returns, the child is gone.
TEST_F(StopJava, ReturnsOnlyOnceTheChildHasEnded) {
  for (int round = 0; round < 5; ++round) {
    auto cmd = Cmd(java, {});
    const Error started = platform::Start(*cmd);
    ASSERT_FALSE(started) << "round " << round << ": " << started.text;
    EXPECT_TRUE(stopJavaApplication(*cmd));
    EXPECT_TRUE(platform::HasEnded(*cmd)) << round;
    EXPECT_EQ(platform::Wait(*cmd).text, "exit status 1");
  }
}

// A child that outlives the request (on Windows, one still finishing its
// I/O; here, one whose handle is swapped for one that may only wait, so
// the request is refused) is waited for 10 seconds, and no longer.
TEST_F(StopJava, WaitsTenSecondsAtMostForAChildThatDoesNotEnd) {
  auto cmd = Cmd(java, {});
  ASSERT_FALSE(platform::Start(*cmd));
  HANDLE waitOnly = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), cmd->process.Get(), GetCurrentProcess(),
                              &waitOnly, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              0));
  platform::KernelHandle full(cmd->process.Release());
  cmd->process.Reset(waitOnly);  // closed when the full handle goes back
  const auto before = clock::Slept();
  EXPECT_FALSE(stopJavaApplication(*cmd));
  EXPECT_EQ(clock::Slept() - before, clock::kChildEndWait);
  EXPECT_FALSE(platform::HasEnded(*cmd));
  cmd->process.Reset(full.Release());
  EXPECT_FALSE(platform::Terminate(*cmd));
  EXPECT_EQ(platform::Wait(*cmd).text, "exit status 1");
}

TEST_F(StopJava, NothingToStopForANeverStartedCommand) {
  auto cmd = Cmd(java, {});
  const auto before = clock::Slept();
  EXPECT_TRUE(stopJavaApplication(*cmd));
  EXPECT_EQ(clock::Slept(), before);
}

TEST_F(StopJava, AChildAlreadyWaitedForIsNotWaitedForAgain) {
  ScopedEnv exits("FAKEJAVA_MODE", "exit:0");
  auto cmd = Cmd(java, {});
  ASSERT_FALSE(platform::Start(*cmd));
  ASSERT_FALSE(platform::Wait(*cmd));
  const auto before = clock::Slept();
  EXPECT_TRUE(stopJavaApplication(*cmd));
  EXPECT_EQ(clock::Slept(), before);
}

TEST(HomeMutexName, OneNamePerFolderHoweverWritten) {
  TempDir home{"mutex-home"};
  const std::string base = home.Path();  // backslashes, as Windows gives it
  std::string forward = base;
  for (char& c : forward) c = c == '\\' ? '/' : c;
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result<std::string> expected = homeMutexName(base);
  ASSERT_FALSE(expected.err) << expected.err.text;
  EXPECT_EQ(expected.value().rfind("Local\\pelmoradin-", 0), 0u) << expected.value();
  EXPECT_EQ(expected.value().size(), std::string("Local\\pelmoradin-").size() + 32);
  EXPECT_EQ(expected.value().find('\\', 6), std::string::npos);

  for (const std::string& same : {base + "\\", forward, forward + "/", upper, base + "\\.\\",
                                  base + "\\sub\\..", base + "/sub/../"}) {
    Result<std::string> name = homeMutexName(same);
    ASSERT_FALSE(name.err) << same;
    EXPECT_EQ(name.value(), expected.value()) << same;
  }
  for (const std::string& other : {base + "\\sub", base + "2", std::string("C:\\")}) {
    EXPECT_NE(homeMutexName(other).value(), expected.value()) << other;
  }
}

}  // namespace
}  // namespace pelmoradin
