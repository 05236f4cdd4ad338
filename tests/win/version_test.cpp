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
