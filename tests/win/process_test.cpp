// Child processes against the real CreateProcessW of Wine: what a child
// receives is the oracle for our quoting, not our own splitter.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "core/cmdline.h"
#include "platform/win32.h"
#include "program/utils/clock.h"
#include "program/utils/command.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Echo {
  std::string rawLine;
  std::string systemRoot;
  std::vector<std::string> argv;  // argv[1] on, as the child's C runtime split it
};

// Starts argecho with `args` and reads back what it received.
Echo RunEcho(const std::string& exe, const std::vector<std::string>& args, const TempDir& tmp) {
  const std::string out = tmp.Path("echo.txt");
  ScopedEnv env("ARGECHO_OUT", out);
  std::error_code ec;
  fs::remove(out, ec);
  auto cmd = Cmd(exe, args);
  Error err = StartChild(*cmd);
  EXPECT_FALSE(err) << err.text;
  if (!err) {
    EXPECT_FALSE(platform::Wait(*cmd));
  }
  Echo echo;
  std::istringstream lines(ReadText(out));
  std::string line;
  for (int i = 0; std::getline(lines, line); ++i) {
    if (i == 0) {
      echo.rawLine = Unhex(line);
    } else if (i == 1) {
      echo.systemRoot = Unhex(line);
    } else {
      echo.argv.push_back(Unhex(line));
    }
  }
  return echo;
}

class ChildQuoting : public ::testing::Test {
 protected:
  TempDir tmp{"quoting"};
  // A copy in a folder with a blank, so the executable path is quoted too.
  std::string exe = tmp.Path("with blank\\argecho.exe");
  void SetUp() override {
    fs::create_directories(tmp.dir / "with blank");
    fs::copy_file(ToolPath("argecho.exe"), exe);
  }
};

TEST_F(ChildQuoting, ChildReceivesEveryArgumentUnchanged) {
  const std::vector<std::vector<std::string>> table = {
      {},
      {""},
      {"", ""},
      {"plain", "two words", "tab\there"},
      {R"(C:\path\with\backslashes\)", R"(C:\ends in\)", R"(\\server\share)"},
      {R"(a"b)", R"(a\"b)", R"(\")", R"("quoted")", R"(\\\")"},
      {"trailing blank ", " leading", "  "},
      {"ação", "日本語", "\xF0\x9F\x98\x80 emoji"},
  };
  for (const auto& args : table) {
    Echo echo = RunEcho(exe, args, tmp);
    EXPECT_EQ(echo.argv, args) << "line: " << echo.rawLine;
    std::vector<std::string> full = {exe};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(cmdline::SplitCommandLine(echo.rawLine), full);
  }
}

TEST_F(ChildQuoting, RandomArgumentsSurviveTheRealChild) {
  const std::vector<std::string> alphabet = {" ", "\t", "\"", "\\", "a", "é", "/", "'"};
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    std::vector<std::string> args(1 + rng() % 4);
    for (std::string& arg : args) {
      for (size_t i = rng() % 7; i > 0; --i) arg += alphabet[rng() % alphabet.size()];
    }
    EXPECT_EQ(RunEcho(exe, args, tmp).argv, args);
  }
}

TEST_F(ChildQuoting, ChildGetsOurSystemRoot) {
  const std::string root = platform::Getenv("SYSTEMROOT");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(RunEcho(exe, {}, tmp).systemRoot, root);
}

class Child : public ::testing::Test {
 protected:
  TempDir tmp{"child"};
  std::string java = ToolPath("java.exe");
};

TEST_F(Child, WaitReportsTheExitCodeInDecimal) {
  struct Case {
    const char* mode;
    bool failed;
    const char* text;
  } cases[] = {
      {"exit:0", false, ""},
      {"exit:3", true, "exit status 3"},
      {"exit:4294967295", true, "exit status 4294967295"},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("FAKEJAVA_MODE", c.mode);
    auto cmd = Cmd(java, {"-jar", "x.jar"});
    ASSERT_FALSE(StartChild(*cmd));
    EXPECT_GT(cmd->pid.load(), 0u);
    Error err = platform::Wait(*cmd);
    EXPECT_EQ(bool(err), c.failed) << c.mode;
    EXPECT_EQ(err.text, c.text);
  }
}

TEST_F(Child, TerminateEndsARunningChildWithExitStatusOne) {
  ScopedEnv mode("FAKEJAVA_MODE", "run");
  ScopedEnv limit("FAKEJAVA_MAX_SECONDS", "30");
  auto cmd = Cmd(java, {});
  ASSERT_FALSE(StartChild(*cmd));
  EXPECT_FALSE(platform::Terminate(*cmd));
  EXPECT_EQ(platform::Wait(*cmd).text, "exit status 1");
  // Once waited for, the handle is gone and termination is refused.
  EXPECT_EQ(platform::Terminate(*cmd).text, "invalid argument");
}

// The recorded id is rewritten to that of another running child, as when
// an ended child's id has been given to an unrelated process: termination
// must still reach the process the command started, and only that one.
TEST_F(Child, TerminateReachesTheStartedProcessNotWhateverHoldsItsId) {
  ScopedEnv mode("FAKEJAVA_MODE", "run");
  ScopedEnv limit("FAKEJAVA_MAX_SECONDS", "30");
  auto ours = Cmd(java, {});
  auto other = Cmd(java, {});
  ASSERT_FALSE(StartChild(*ours));
  ASSERT_FALSE(StartChild(*other));
  ours->pid.store(other->pid.load());
  EXPECT_FALSE(platform::Terminate(*ours));
  EXPECT_EQ(platform::Wait(*ours).text, "exit status 1");
  EXPECT_FALSE(platform::HasEnded(*other));
  EXPECT_FALSE(platform::Terminate(*other));
  EXPECT_EQ(platform::Wait(*other).text, "exit status 1");
}

TEST_F(Child, HasEndedFollowsTheChild) {
  ScopedEnv mode("FAKEJAVA_MODE", "run");
  ScopedEnv limit("FAKEJAVA_MAX_SECONDS", "30");
  auto cmd = Cmd(java, {});
  EXPECT_TRUE(platform::HasEnded(*cmd));  // never started: nothing runs
  ASSERT_FALSE(StartChild(*cmd));
  EXPECT_FALSE(platform::HasEnded(*cmd));
  EXPECT_FALSE(platform::Terminate(*cmd));
  EXPECT_EQ(platform::Wait(*cmd).text, "exit status 1");
  EXPECT_TRUE(platform::HasEnded(*cmd));
}

// An inheritable handle of ours (here an event; in the field, one handed
// down by the launcher's own parent, or a socket) must not reach the child.
// The same child started with plain inheritance shows the oracle sees it.
TEST_F(Child, ChildInheritsOnlyTheNullDevice) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  platform::KernelHandle event(CreateEventW(&sa, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event.Valid());
  const std::string tool = ToolPath("handlecheck.exe");
  const std::string out = tmp.Path("handle.txt");
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event.Get()));

  std::wstring line = platform::Widen(cmdline::BuildCommandLine({tool, value, out}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(platform::Widen(tool).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  const platform::KernelHandle process(pi.hProcess);
  const platform::KernelHandle thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(process.Get(), 60000), WAIT_OBJECT_0)
      << "handlecheck.exe did not end within 60 s";
  ASSERT_EQ(ReadText(out), "inherited");

  auto cmd = Cmd(tool, {value, out});
  ASSERT_FALSE(StartChild(*cmd));
  EXPECT_FALSE(platform::Wait(*cmd));
  EXPECT_EQ(ReadText(out), "absent");
}

TEST_F(Child, TerminateOfAnUnstartedCommandDoesNothing) {
  auto cmd = Cmd(java, {});
  EXPECT_FALSE(platform::Terminate(*cmd));
  EXPECT_FALSE(cmd->started.load());
}

TEST_F(Child, StartErrors) {
  ScopedEnv path("PATH", tmp.Path());
  struct Case {
    std::string exe;
    std::string text;
  } cases[] = {
      {R"(C:\nowhere\bin/java.exe)", R"(exec: "C:\\nowhere\\bin/java.exe": file does not exist)"},
      {"bin/java.exe", R"(exec: "bin/java.exe": file does not exist)"},
      {"no-such-program", R"(exec: "no-such-program": executable file not found in %PATH%)"},
  };
  for (const Case& c : cases) {
    auto cmd = Cmd(c.exe, {"-jar", "x"});
    EXPECT_EQ(platform::Start(*cmd).text, c.text);
    EXPECT_FALSE(cmd->started.load());
  }
}

TEST_F(Child, CreationFailureNamesTheResolvedPath) {
  const std::string bogus = tmp.Path("bogus.exe");
  WriteText(bogus, "this is not a program");
  auto cmd = Cmd(bogus, {});
  Error err = platform::Start(*cmd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text.rfind("fork/exec " + bogus + ": ", 0), 0u) << err.text;
  EXPECT_GT(err.text.size(), ("fork/exec " + bogus + ": ").size());
}

// Under Wine a start now and then fails in the new process's own set-up,
// before any of its code runs: the child's heap, placed at random by Linux,
// may cover the page at 0x7ffe0000 that every Windows process maps
// (scripts/startloop.sh shows it with a bare program, none of ours). Nothing
// here makes Wine do that on demand, so the first tries of this stand-in
// fail as Wine's do; after them it starts the child for real.
struct FailingFirstTries {
  static inline int failures = 0;   // how many tries fail
  static inline uint32_t code = 0;  // with this code
  static inline int tries = 0;
  static Error Start(platform::Command& cmd) {
    if (++tries <= failures) {
      return Fail("fork/exec " + cmd.path + ": Internal error. (try " + std::to_string(tries) + ")",
                  code);
    }
    return platform::Start(cmd);
  }
};

TEST_F(Child, StartTriesOnceMoreWhenWineFailsTheChildsSetUp) {
  using namespace std::chrono_literals;
  const std::chrono::nanoseconds pause = clock::kStartRetryPause / clock::Divisor();
  struct Case {
    int failures;
    uint32_t code;
    int tries;                    // how often the start was tried
    bool started;                 // whether the child runs in the end
    std::chrono::nanoseconds slept;
    std::string errorEnd;         // the end of the error returned
  } cases[] = {
      {0, platform::kChildSetUpFailed, 1, true, 0ns, ""},
      {1, platform::kChildSetUpFailed, 2, true, pause, ""},
      // Once more, not again and again: the second failure is the answer.
      {2, platform::kChildSetUpFailed, 2, false, pause, "(try 2)"},
      // Any other failure is the same at every try: no wait, no second try.
      {1, ERROR_FILE_NOT_FOUND, 1, false, 0ns, "(try 1)"},
      {1, ERROR_ACCESS_DENIED, 1, false, 0ns, "(try 1)"},
  };
  ScopedEnv mode("FAKEJAVA_MODE", "exit:0");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failure(s) with code " << c.code);
    FailingFirstTries::failures = c.failures;
    FailingFirstTries::code = c.code;
    FailingFirstTries::tries = 0;
    auto cmd = Cmd(java, {"-jar", "x.jar"});
    const auto before = clock::Slept();
    const Error err = StartChild(*cmd, FailingFirstTries::Start);
    EXPECT_EQ(FailingFirstTries::tries, c.tries);
    EXPECT_EQ(clock::Slept() - before, c.slept);
    EXPECT_EQ(cmd->started.load(), c.started);
    if (c.started) {
      EXPECT_FALSE(err) << err.text;
      EXPECT_FALSE(platform::Wait(*cmd));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.code, c.code);
      EXPECT_TRUE(err.text.ends_with(c.errorEnd)) << err.text;
    }
  }
}

TEST_F(Child, LookPathSearchesPathWithPathExt) {
  fs::create_directories(tmp.dir / "bin");
  fs::create_directories(tmp.dir / "dir.exe");  // a folder never counts
  fs::copy_file(java, tmp.dir / "bin" / "tool.exe");
  ScopedEnv path("PATH", "\"" + tmp.Path("dir.exe") + "\";" + tmp.Path("bin"));
  ScopedEnv pathext("PATHEXT", ".COM;.EXE");

  Result<std::string> found = platform::LookPath("tool");
  ASSERT_FALSE(found.err) << found.err.text;
  EXPECT_EQ(found.value(), tmp.Path("bin") + "\\tool.exe");

  found = platform::LookPath("tool.exe");
  ASSERT_FALSE(found.err);
  EXPECT_EQ(found.value(), tmp.Path("bin") + "\\tool.exe");

  // A path is never searched along PATH.
  EXPECT_TRUE(platform::LookPath("sub\\tool").err);
  // An explicit path without an extension gets the PATHEXT ones appended.
  found = platform::LookPath(tmp.Path("bin") + "\\tool");
  ASSERT_FALSE(found.err);
  EXPECT_EQ(found.value(), tmp.Path("bin") + "\\tool.exe");
}

}  // namespace
}  // namespace pelmoradin
