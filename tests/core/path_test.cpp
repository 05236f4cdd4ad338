#include "utils/path.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmoradin::path {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(PathClean, ForwardSlashIsTheOnlySeparator) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/b/", "a/b"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"/", "/"},
      {"//a", "/a"},
      {"C:\\App", "C:\\App"},  // one element: backslash is ordinary here
      {"C:\\App\\..\\x/y", "C:\\App\\..\\x/y"},
      {"C:\\App/../x", "x"},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(Clean(c.in), c.out) << "in: " << c.in;
}

TEST(PathJoin, SkipsLeadingEmptyPiecesAndCleans) {
  EXPECT_EQ(Join({"C:\\App", "VERSION"}), "C:\\App/VERSION");
  EXPECT_EQ(Join({"", "bin", "java.exe"}), "bin/java.exe");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
  EXPECT_EQ(Join({"C:\\Program Files\\Java", "jdk-17", "bin", "java.exe"}),
            "C:\\Program Files\\Java/jdk-17/bin/java.exe");
  EXPECT_EQ(Join({"home/", "../x"}), "x");
}

TEST(PathWindows, VolumeLength) {
  EXPECT_EQ(WindowsVolumeLength("C:\\x"), 2u);
  EXPECT_EQ(WindowsVolumeLength("c:"), 2u);
  EXPECT_EQ(WindowsVolumeLength("\\\\host\\share\\x"), 12u);
  EXPECT_EQ(WindowsVolumeLength("//host/share"), 12u);
  EXPECT_EQ(WindowsVolumeLength("\\\\host"), 0u);
  EXPECT_EQ(WindowsVolumeLength("1:\\x"), 0u);
  EXPECT_EQ(WindowsVolumeLength("x"), 0u);
}

TEST(PathWindows, CleanUsesBothSlashesAndKeepsTheVolume) {
  const CleanCase cases[] = {
      {"C:\\a/b\\..\\c", "C:\\a\\c"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:\\..\\x", "C:\\x"},
      {"C:x\\..\\..", "C:.."},
      {"a\\..\\..", ".."},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {"a//b\\\\c\\", "a\\b\\c"},
      {"", "."},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(WindowsClean(c.in), c.out) << "in: " << c.in;
}

TEST(PathWindows, Join) {
  EXPECT_EQ(WindowsJoin({"C:\\home/lib", "a/b.txt"}), "C:\\home\\lib\\a\\b.txt");
  EXPECT_EQ(WindowsJoin({"C:\\home\\lib", "../x"}), "C:\\home\\x");
  EXPECT_EQ(WindowsJoin({"C:\\home\\lib", "./"}), "C:\\home\\lib");
  EXPECT_EQ(WindowsJoin({"C:", "x"}), "C:x");
  EXPECT_EQ(WindowsJoin({"C:\\", "\\\\host\\share"}), "C:\\host\\share");
  EXPECT_EQ(WindowsJoin({"", "a"}), "a");
  EXPECT_EQ(WindowsJoin({".", "java"}), "java");
}

TEST(PathForWindows, ExtendsOnlyLongAbsolutePaths) {
  const std::string longTail(260, 'x');
  EXPECT_EQ(ForWindows("C:/short/path"), "C:/short/path");
  EXPECT_EQ(ForWindows("C:/a/" + longTail), "\\\\?\\C:\\a\\" + longTail);
  EXPECT_EQ(ForWindows("C:\\a/./b/../" + longTail), "\\\\?\\C:\\a\\" + longTail);
  EXPECT_EQ(ForWindows("\\\\host\\share\\" + longTail), "\\\\?\\UNC\\host\\share\\" + longTail);
  EXPECT_EQ(ForWindows("relative/" + longTail), "relative/" + longTail);
  EXPECT_EQ(ForWindows("C:" + longTail), "C:" + longTail);  // drive-relative
  const std::string device = "\\\\?\\C:\\" + longTail;
  EXPECT_EQ(ForWindows(device), device);

  // The threshold is 248 bytes: 247 stays, 248 is extended.
  const std::string at247 = "C:\\" + std::string(244, 'y');
  ASSERT_EQ(at247.size(), 247u);
  EXPECT_EQ(ForWindows(at247), at247);
  EXPECT_EQ(ForWindows(at247 + "z"), "\\\\?\\" + at247 + "z");
}

}  // namespace
}  // namespace pelmoradin::path
