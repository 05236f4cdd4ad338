// The bounded waits around an update run, in virtual time, and the mutex
// that stands for a home directory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helpers.h"
#include "platform/win32.h"
#include "core/text.h"

#include <aclapi.h>
#include <sddl.h>
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/command.h"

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

// The supervisor's wait for a run's end: cut short by a raise that came
// after its look at the run lock, even one that came before the wait
// itself began; otherwise the whole interval.
TEST(SleepUnlessRaised, EndsForARaiseSinceTheLookAndOnlyThen) {
  clock::Wakeup wakeup;
  const uint64_t seen = clock::Raised(wakeup);
  auto before = clock::Slept();
  EXPECT_FALSE(clock::SleepUnlessRaised(wakeup, seen, 10s));
  EXPECT_EQ(clock::Slept() - before, 10s);

  clock::Raise(wakeup);
  EXPECT_EQ(clock::Raised(wakeup), seen + 1);
  before = clock::Slept();
  EXPECT_TRUE(clock::SleepUnlessRaised(wakeup, seen, 10s));
  EXPECT_EQ(clock::Slept(), before);
  // A wait that looked after that raise is not cut short by it.
  EXPECT_FALSE(clock::SleepUnlessRaised(wakeup, clock::Raised(wakeup), 10s));
  EXPECT_EQ(clock::Slept() - before, 10s);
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
    const Error started = StartChild(*cmd);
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
  ASSERT_FALSE(StartChild(*cmd));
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
  ASSERT_FALSE(StartChild(*cmd));
  ASSERT_FALSE(platform::Wait(*cmd));
  const auto before = clock::Slept();
  EXPECT_TRUE(stopJavaApplication(*cmd));
  EXPECT_EQ(clock::Slept(), before);
}

// Windows' own short name of `path` (8.3), or "" when it has none.
std::string ShortName(const std::string& path) {
  const std::wstring wide = platform::Widen(path);
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(wide.c_str(), buffer, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? "" : platform::Narrow(std::wstring_view(buffer, n));
}

TEST(HomeMutexName, OneNamePerFolderHoweverWritten) {
  TempDir home{"mutex-home-with-a-long-name"};
  const std::string base = home.Path();  // backslashes, as Windows gives it
  std::string forward = base;
  for (char& c : forward) c = c == '\\' ? '/' : c;
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower = base;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Wine makes up 8.3 names as Windows does where a file system keeps them.
  const std::string shortName = ShortName(base);
  ASSERT_FALSE(shortName.empty());
  ASSERT_NE(text::AsciiUpper(shortName), text::AsciiUpper(base));

  Result<std::string> expected = homeMutexName(base);
  ASSERT_FALSE(expected.err) << expected.err.text;
  const std::string prefix = "Global\\pelmoradin-";
  EXPECT_EQ(expected.value().rfind(prefix, 0), 0u) << expected.value();
  // The volume's serial number and the folder's file ID, in hex.
  EXPECT_EQ(expected.value().size(), prefix.size() + 16 + 1 + 32) << expected.value();
  EXPECT_EQ(expected.value().find('\\', prefix.size()), std::string::npos);

  // (Wine cannot make a `subst` drive: DefineDosDevice is recorded, but
  // files are not opened through it; the end-to-end tests map a second
  // drive letter to one folder the way Wine does, in its dosdevices.)
  for (const std::string& same :
       {base + "\\", forward, forward + "/", upper, lower, base + "\\.\\", base + "\\sub\\..",
        base + "/sub/../", "\\\\?\\" + base, "\\\\?\\" + base + "\\", shortName,
        shortName + "\\", text::AsciiLower(shortName)}) {
    Result<std::string> name = homeMutexName(same);
    ASSERT_FALSE(name.err) << same;
    EXPECT_EQ(name.value(), expected.value()) << same;
  }
  fs::create_directories(home.dir / "sub");
  const std::string sibling = base + "2";
  fs::create_directories(sibling);
  for (const std::string& other : {base + "\\sub", sibling, std::string("C:\\")}) {
    EXPECT_NE(homeMutexName(other).value(), expected.value()) << other;
  }
  Ignore(platform::RemoveAll(sibling), "clean-up after the test");
}

// A folder renamed keeps its file ID, and so its name: the mutex follows
// the folder, not the text that named it.
TEST(HomeMutexName, FollowsTheFolderNotItsPath) {
  TempDir parent{"mutex-moved"};
  fs::create_directories(parent.dir / "before");
  Result<std::string> before = homeMutexName(parent.Path("before"));
  ASSERT_FALSE(before.err);
  fs::rename(parent.dir / "before", parent.dir / "after");
  EXPECT_EQ(homeMutexName(parent.Path("after")).value(), before.value());
  // A new folder where the old one was is another folder.
  fs::create_directories(parent.dir / "before");
  EXPECT_NE(homeMutexName(parent.Path("before")).value(), before.value());
}

// A home directory that cannot be opened has no identity; its spelling,
// folded, still gives one name to launchers that write it alike.
TEST(HomeMutexName, MissingFolderIsNamedByItsSpelling) {
  TempDir home{"mutex-missing"};
  const std::string missing = home.Path("not-there");
  Result<std::string> expected = homeMutexName(missing);
  ASSERT_FALSE(expected.err) << expected.err.text;
  const std::string prefix = "Global\\pelmoradin-path-";
  EXPECT_EQ(expected.value().rfind(prefix, 0), 0u) << expected.value();
  EXPECT_EQ(expected.value().size(), prefix.size() + 32);
  for (const std::string& same : {missing + "\\", text::AsciiUpper(missing)}) {
    EXPECT_EQ(homeMutexName(same).value(), expected.value()) << same;
  }
  EXPECT_NE(homeMutexName(missing + "2").value(), expected.value());
}

// What another thread sees of a mutex, from outside the platform layer.
struct Seen {
  bool global = false;        // opened by its name in Global\ ...
  bool local = false;         // ... or in this session's Local\ instead
  std::string access;         // its DACL, as SDDL
  bool anotherTakesIt = false;  // HoldNamedMutex from another thread
};

Seen Look(const std::string& global, const std::string& suffix) {
  Seen seen;
  platform::KernelHandle g(OpenMutexW(SYNCHRONIZE, FALSE, platform::Widen(global).c_str()));
  seen.global = g.Valid();
  platform::KernelHandle l(
      OpenMutexW(SYNCHRONIZE, FALSE, platform::Widen("Local\\" + suffix).c_str()));
  seen.local = l.Valid();
  platform::KernelHandle reader(OpenMutexW(READ_CONTROL, FALSE, platform::Widen(global).c_str()));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (reader.Valid() &&
      GetSecurityInfo(reader.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
    LPWSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      seen.access = platform::Narrow(text);
      LocalFree(text);
    }
    LocalFree(descriptor);
  }
  std::thread([&] {
    Result<bool> r = platform::HoldNamedMutex(global);
    seen.anotherTakesIt = r.err || r.value();
  }).join();
  return seen;
}

// The launchers of every session share Global\, and any user may open the
// mutex to wait for it. Wine has one session and one user, so it shows the
// name in Global\ (apart from this session's Local\) and the access rules
// Windows keeps with it, not a launcher of another user being refused.
TEST(HoldNamedMutex, HeldInGlobalOpenForEveryUserToWaitFor) {
  const std::string suffix = "pelmoradin-test-" + std::to_string(GetCurrentProcessId());
  const std::string name = "Global\\" + suffix;
  bool taken = false;
  std::thread([&] {
    Result<bool> r = platform::HoldNamedMutex(name);
    taken = !r.err && r.value();
  }).join();  // the thread ends holding it: abandoned, as after a crash
  ASSERT_TRUE(taken);
  Seen seen = Look(name, suffix);
  EXPECT_TRUE(seen.global);
  EXPECT_FALSE(seen.local);
  // The system and administrators fully; everyone: SYNCHRONIZE and
  // MUTANT_QUERY_STATE, enough to wait for it and no more.
  EXPECT_EQ(seen.access, "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;WD)");
  // Abandoned by its holder's end, it is free for the next launcher.
  EXPECT_TRUE(seen.anotherTakesIt);

  // Held by a live holder, it is refused to anyone else.
  const std::string busy = name + "-busy";
  std::atomic<bool> holding{false}, done{false};
  std::thread holder([&] {
    holding = !platform::HoldNamedMutex(busy).err;
    while (!done) platform::SleepFor(std::chrono::milliseconds(10));
  });
  while (!holding) platform::SleepFor(std::chrono::milliseconds(10));
  EXPECT_FALSE(Look(busy, suffix + "-busy").anotherTakesIt);
  done = true;
  holder.join();
}

// A mutex of that name that refuses us (made by a launcher of another user
// with Windows' default access, or by anyone who grants nothing) is held by
// someone else: the launcher must not run beside it.
TEST(HoldNamedMutex, AccessDeniedCountsAsHeld) {
  const std::string name =
      "Global\\pelmoradin-test-denied-" + std::to_string(GetCurrentProcessId());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)",
                                                                   SDDL_REVISION_1, &descriptor,
                                                                   nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  platform::KernelHandle other(
      CreateMutexExW(&attributes, platform::Widen(name).c_str(), 0, SYNCHRONIZE));
  LocalFree(descriptor);
  ASSERT_TRUE(other.Valid());
  Result<bool> r = platform::HoldNamedMutex(name);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_FALSE(r.value());
}

}  // namespace
}  // namespace pelmoradin
