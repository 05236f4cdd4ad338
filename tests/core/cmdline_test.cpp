#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pelmoradin::cmdline {
namespace {

TEST(QuoteArg, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\x\y)", R"(C:\x\y)"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(tail\)", R"(tail\)"},  // not enclosed: a lone trailing backslash is literal
      {R"(")", R"(\")"},
      {R"(C:\Program Files\Java/jdk-17/bin/java.exe)",
       R"("C:\Program Files\Java/jdk-17/bin/java.exe")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArg(c.in), c.out) << "in: " << c.in;
}

TEST(SplitCommandLine, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\b)", {R"(a\b)"}},
      {R"(a\\)", {R"(a\\)"}},
      {R"("")", {""}},
      {R"("" "")", {"", ""}},
      {R"("a""b c)", {R"(a"b)", "c"}},  // "" inside quotes: literal quote, stretch closed
      {R"("a"" b")", {R"(a")", "b"}},
      {R"("unterminated x)", {"unterminated x"}},
      {R"("C:\Program Files\pelmoradin.exe" C:\App\x)",
       {R"(C:\Program Files\pelmoradin.exe)", R"(C:\App\x)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.in), c.out) << "in: " << c.in;
}

// Quoting and splitting are exact inverses for any list of arguments.
TEST(SplitCommandLine, RoundTripsRandomArguments) {
  const std::vector<std::string> alphabet = {
      " ", "\t", "\"", "\\", "\\\\", "a", "Z", "0", "'", "/", ":", "é", "日本", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(20261215);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args(1 + rng() % 5);
    for (std::string& arg : args) {
      const size_t len = rng() % 8;
      for (size_t i = 0; i < len; ++i) arg += alphabet[rng() % alphabet.size()];
    }
    ASSERT_EQ(SplitCommandLine(BuildCommandLine(args)), args)
        << "line: " << BuildCommandLine(args);
  }
}

TEST(SplitPathList, QuotesProtectSemicolons) {
  EXPECT_EQ(SplitPathList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitPathList(R"(C:\a;"C:\b;c";;d)"),
            (std::vector<std::string>{R"(C:\a)", R"(C:\b;c)", "", "d"}));
  EXPECT_EQ(SplitPathList(R"("C:\Program Files\x")"),
            std::vector<std::string>{R"(C:\Program Files\x)"});
}

TEST(SplitPathExt, LowerCasedWithDots) {
  EXPECT_EQ(SplitPathExt(""), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_EQ(SplitPathExt(".COM;EXE;;.Bat"), (std::vector<std::string>{".com", ".exe", ".bat"}));
  EXPECT_EQ(SplitPathExt(";;"), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
}

TEST(ChildEnvironment, AddsSystemRootOnlyWhenMissing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ChildEnvironment({"=C:=C:\\x", "PATH=a"}, "C:\\windows"),
            (V{"=C:=C:\\x", "PATH=a", "SYSTEMROOT=C:\\windows"}));
  EXPECT_EQ(ChildEnvironment({"SystemRoot=D:\\win", "A=b"}, "C:\\windows"),
            (V{"SystemRoot=D:\\win", "A=b"}));
  EXPECT_EQ(ChildEnvironment({"SYSTEMROOTX=1"}, ""), (V{"SYSTEMROOTX=1", "SYSTEMROOT="}));
  EXPECT_EQ(ChildEnvironment({}, ""), (V{"SYSTEMROOT="}));
}

TEST(QuoteForMessage, EscapesBackslashesAndQuotes) {
  EXPECT_EQ(QuoteForMessage(R"(C:\Java/bin/java.exe)"), R"("C:\\Java/bin/java.exe")");
  EXPECT_EQ(QuoteForMessage(R"(a"b)"), R"("a\"b")");
  EXPECT_EQ(QuoteForMessage(""), R"("")");
}

}  // namespace
}  // namespace pelmoradin::cmdline
