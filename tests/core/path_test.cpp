#include "core/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(PathForWindows, ExtendsEveryAbsolutePath) {
  const std::string longTail(260, 'x');
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:/short/path", "\\\\?\\C:\\short\\path"},
      {"C:\\App/VERSION", "\\\\?\\C:\\App\\VERSION"},
      {"C:\\a/./b/../c", "\\\\?\\C:\\a\\c"},
      {"C:/a/" + longTail, "\\\\?\\C:\\a\\" + longTail},
      {"\\\\host\\share\\x/y", "\\\\?\\UNC\\host\\share\\x\\y"},
      {"relative/x", "relative/x"},
      {"C:x", "C:x"},  // drive-relative
      {"\\\\?\\C:\\x/./y", "\\\\?\\C:\\x/./y"},  // already a device path
      {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForWindows(c.in), c.out) << c.in;
}

TEST(PathForWindows, ProgramsAreExtendedOnlyWhenLong) {
  // The threshold is 248 bytes: 247 stays, 248 is extended.
  const std::string at247 = "C:\\" + std::string(244, 'y');
  ASSERT_EQ(at247.size(), 247u);
  EXPECT_EQ(ForWindowsProgram(at247), at247);
  EXPECT_EQ(ForWindowsProgram(at247 + "z"), "\\\\?\\" + at247 + "z");
  EXPECT_EQ(ForWindowsProgram("C:/short/java.exe"), "C:/short/java.exe");
}

// The containment rule on the name and the path that Windows will open:
// the target here is the name joined to the base by the Windows join, as
// archive extraction does; the item targets are tested with the manifest.
TEST(PathIsContained, NamesWindowsCannotRewrite) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"a.txt", true},
      {"lib/sub/x.dll", true},
      {"lib\\sub\\x.dll", true},
      {"lib/sub\\x.dll", true},
      {"a/../b", true},
      {"a\\..\\b", true},
      {"./a", true},
      {"a.b.c", true},
      {"console.txt", true},  // only the exact device names
      {"COM0", true},
      {"COM10", true},
      {"nulx", true},
      {".hidden", true},
      // The base itself, or above it, through either separator.
      {"", false},
      {".", false},
      {"./", false},
      {".\\", false},
      {"a/..", false},
      {"a\\..", false},
      {"a\\b/../..", false},
      {"a/b\\..\\..", false},
      {"../x", false},
      {"..\\x", false},
      {"a/../../x", false},
      {"a\\..\\..\\x", false},
      // Rooted, drive, share, stream, NUL.
      {"/etc/x", false},
      {"\\x", false},
      {"\\\\server\\share\\x", false},
      {"C:x", false},
      {"C:\\x", false},
      {"c:/x", false},
      {"lib:stream", false},
      // Elements Windows would rewrite before opening.
      {"...", false},
      {"lib.", false},
      {"lib.\\x", false},
      {"lib /x", false},
      {"x/lib ", false},
      {"a\\b.", false},
      {"CON", false},
      {"con", false},
      {"Nul.txt", false},
      {"lib/aux.dll", false},
      {"prn\\x", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT1", false},
      {"lpt5.x.y", false},
      {"nul .txt", false},
  };
  for (const char* base : {"C:\\home\\lib", "C:\\home/lib", "\\\\host\\share\\lib", "rel\\lib"}) {
    for (const auto& c : cases) {
      const std::string target = WindowsJoin({base, c.name});
      EXPECT_EQ(IsContained(base, c.name, target), c.ok) << base << " + " << c.name;
    }
  }
  EXPECT_FALSE(IsContained("C:\\home", "x", std::string("C:\\home\0x", 9)));
  EXPECT_FALSE(IsContained("C:\\home", std::string("a\0b", 3), "C:\\home\\a"));
}

TEST(PathIsContained, TargetMustLieStrictlyBelowTheBase) {
  const struct {
    const char* base;
    const char* target;
    bool ok;
  } cases[] = {
      {"C:\\home", "C:\\home\\a", true},
      {"C:\\home", "C:\\home/a\\b", true},
      {"C:\\home\\", "C:\\home\\a", true},
      {"C:\\", "C:\\a", true},
      {"C:\\home", "C:\\home", false},
      {"C:\\home", "C:\\home\\", false},
      {"C:\\home", "C:\\homeX\\a", false},   // a prefix of the text is not enough
      {"C:\\home", "C:\\HOME\\a", false},    // compared byte for byte
      {"C:\\home", "C:\\home/a\\b/../..", false},
      {"C:\\home", "C:\\other", false},
      {"", "a", true},                      // no home directory: relative
      {"", ".", false},
      {"", "..\\a", false},
      {"", "C:\\a", false},
      {"", "\\a", false},
      {"rel", "rel\\a", true},
      {"rel", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContained(c.base, "x", c.target), c.ok) << c.base << " | " << c.target;
  }
}

// Items whose targets are one, or one inside another, must be carried out
// one after the other; any other set may be fetched side by side.
TEST(PathAnyNested, SameOrInsideAsNtfsComparesNames) {
  struct Case {
    std::vector<std::string> paths;
    bool nested;
  } cases[] = {
      {{}, false},
      {{"C:\\h/lib"}, false},
      {{"C:\\h/lib", "C:\\h/lib-x", "C:\\h/li", "C:\\h/lib.jar"}, false},
      {{"C:\\h/a.jar", "C:\\h/b.jar", "C:\\h/sub/a.jar"}, false},
      {{"C:\\h/lib", "C:\\h/lib"}, true},
      {{"C:\\h/lib", "C:\\h\\LIB"}, true},             // case, and either slash
      {{"C:\\h/\xc3\xa4pfel", "C:\\h/\xc3\x84PFEL"}, true},  // NTFS's case beyond ASCII
      {{"C:\\h/lib/", "C:\\h/lib"}, true},               // a trailing separator
      {{"C:\\h/lib", "C:\\h/lib/sub/x.txt"}, true},     // inside, either order
      {{"C:\\h/lib/sub/x.txt", "C:\\h/a", "C:\\h/lib"}, true},
      {{"C:\\h/a/../lib", "C:\\h/lib/x"}, true},         // after the clean
      {{"C:\\h/lib-x/y", "C:\\h/lib"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& p : c.paths) shown += p + " ";
    EXPECT_EQ(AnyNested(c.paths), c.nested) << shown;
  }
}

}  // namespace
}  // namespace pelmoradin::path
