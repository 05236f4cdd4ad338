// The VERSION file in a real home directory.
#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/win32.h"
#include "program/updater/updater.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

class VersionFile : public ::testing::Test {
 protected:
  TempDir home{"version"};
  ScopedEnv baseDir{"QUENVALIRA_HOME", home.Path()};
};

TEST_F(VersionFile, ReadsTheInstalledVersion) {
  WriteText(home.dir / "VERSION", "41\r\n");
  Result<int64_t> v = currentVersion();
  ASSERT_FALSE(v.err) << v.err.text;
  EXPECT_EQ(v.value(), 41);

  WriteText(home.dir / "VERSION", "1.5");
  EXPECT_EQ(currentVersion().err.text, "strconv.ParseInt: parsing \"1.5\": invalid syntax");

  fs::remove(home.dir / "VERSION");
  EXPECT_TRUE(platform::IsNotExist(currentVersion().err));
}

// VERSION is read up to 64 bytes: a huge file costs neither its size in
// memory nor a huge log line at every check.
TEST_F(VersionFile, IsReadUpToABound) {
  struct Case {
    std::string content;
    const char* error;  // nullptr: read as 7
  } cases[] = {
      {"7" + std::string(63, ' '), nullptr},
      {std::string(62, ' ') + "7\n", nullptr},
      {"7" + std::string(64, ' '), "o arquivo VERSION tem mais de 64 bytes"},
      {"7\r\n2026/01/01 00:00:00 forged\n" + std::string(1 << 20, 'x'),
       "o arquivo VERSION tem mais de 64 bytes"},
      {"7\r\n2026/01/01 00:00:00 forged\n",
       "strconv.ParseInt: parsing \"7\r\n2026/01/01 00:00:00 forged\": invalid syntax"},
  };
  for (const Case& c : cases) {
    WriteText(home.dir / "VERSION", c.content);
    Result<int64_t> v = currentVersion();
    if (c.error == nullptr) {
      ASSERT_FALSE(v.err) << v.err.text;
      EXPECT_EQ(v.value(), 7);
    } else {
      EXPECT_EQ(v.err.text, c.error) << c.content.substr(0, 70);
    }
  }
}

TEST_F(VersionFile, RecordsTheNewVersionWhole) {
  WriteText(home.dir / "VERSION", "41 and a longer old content\n");
  newVersion manifest;
  manifest.Version = 42;
  ASSERT_FALSE(setNewVersion(manifest));
  EXPECT_EQ(ReadText(home.dir / "VERSION"), "42");
  manifest.Version = -7;
  ASSERT_FALSE(setNewVersion(manifest));
  EXPECT_EQ(ReadText(home.dir / "VERSION"), "-7");
  // Only VERSION is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dir), fs::directory_iterator()), 1);
}

// A read-only VERSION (copied from a read-only medium, or set so by hand)
// must not keep the number from being recorded.
TEST_F(VersionFile, RecordsOverAReadOnlyVersion) {
  WriteText(home.dir / "VERSION", "41");
  ASSERT_FALSE(platform::Chmod(home.Path("VERSION"), 0444));
  ASSERT_NE(GetFileAttributesW(platform::WidePath(home.Path("VERSION")).c_str()) &
                FILE_ATTRIBUTE_READONLY,
            0u);
  newVersion manifest;
  manifest.Version = 42;
  Error err = setNewVersion(manifest);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(ReadText(home.dir / "VERSION"), "42");
}

TEST_F(VersionFile, AFailedRecordLeavesTheOldVersion) {
  WriteText(home.dir / "VERSION", "41");
  // Another program holds VERSION open without delete sharing: the rename
  // over it fails, and the old content stays whole.
  platform::KernelHandle h(CreateFileW(platform::WidePath(home.Path("VERSION")).c_str(),
                                       GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.Valid());
  newVersion manifest;
  manifest.Version = 42;
  Error err = setNewVersion(manifest);
  h.Reset();
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadText(home.dir / "VERSION"), "41");
}

}  // namespace
}  // namespace pelmoradin
