// Java discovery against real folders in the test's own Wine prefix.
#include "getenv/getenv.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

const fs::path kProgramFiles = "C:\\Program Files\\Java";
const fs::path kProgramFilesX86 = "C:\\Program Files (x86)\\Java";

class JavaDiscovery : public ::testing::Test {
 protected:
  TempDir home{"home"};
  ScopedEnv javaHome{"JAVA_HOME", ""};
  ScopedEnv baseDir{"QUENVALIRA_HOME", home.Path()};

  void SetUp() override {
    platform::UnsetEnv("JAVA_HOME");
    RemoveInstallFolders();
  }
  void TearDown() override { RemoveInstallFolders(); }

  static void RemoveInstallFolders() {
    ASSERT_FALSE(platform::RemoveAll(kProgramFiles.string()));
    ASSERT_FALSE(platform::RemoveAll(kProgramFilesX86.string()));
  }
  static void InstallRuntime(const fs::path& folder) {
    WriteText(folder / "bin" / "java.exe", "stand-in");
  }
};

TEST_F(JavaDiscovery, JavaHomeIsTrustedAsItIs) {
  InstallRuntime(kProgramFiles / "jdk-17");
  ScopedEnv env("JAVA_HOME", "C:\\nowhere\\jdk");
  EXPECT_EQ(JavaHome(), "C:\\nowhere\\jdk");
}

TEST_F(JavaDiscovery, NothingInstalledGivesEmptyText) {
  EXPECT_EQ(JavaHome(), "");
  fs::create_directories(kProgramFiles);
  fs::create_directories(kProgramFilesX86);
  EXPECT_EQ(JavaHome(), "");
}

TEST_F(JavaDiscovery, FirstNameInByteOrderWins) {
  struct Case {
    std::vector<std::string> installed;
    std::string chosen;
  } cases[] = {
      {{"jdk1.8.0_281", "jdk-11.0.2"}, "jdk-11.0.2"},  // '-' sorts before '1'
      {{"jre1.8.0_301", "jdk-17"}, "jdk-17"},
      {{"adopt-17", "Zulu-8"}, "Zulu-8"},  // upper case before lower case
  };
  for (const Case& c : cases) {
    RemoveInstallFolders();
    for (const std::string& name : c.installed) InstallRuntime(kProgramFiles / name);
    EXPECT_EQ(JavaHome(), "C:\\Program Files\\Java/" + c.chosen);
  }
}

TEST_F(JavaDiscovery, EntriesWithoutJavaExeAreSkipped) {
  fs::create_directories(kProgramFiles / "aaa-empty" / "bin");
  WriteText(kProgramFiles / "a-file", "not a folder");
  InstallRuntime(kProgramFiles / "jdk-21");
  EXPECT_EQ(javaExists(kProgramFiles.string()), "C:\\Program Files\\Java/jdk-21");
  EXPECT_EQ(javaExists("C:\\Program Files\\NoSuchFolder"), "");
}

TEST_F(JavaDiscovery, X86FolderComesSecond) {
  fs::create_directories(kProgramFiles / "jdk-broken");
  InstallRuntime(kProgramFilesX86 / "jre1.8.0_301");
  EXPECT_EQ(JavaHome(), "C:\\Program Files (x86)\\Java/jre1.8.0_301");
}

TEST_F(JavaDiscovery, HomeJdkFolderIsUsedLastEvenWhenEmpty) {
  fs::create_directories(home.dir / "jdk");
  EXPECT_EQ(JavaHome(), home.Path() + "/jdk");
  InstallRuntime(kProgramFilesX86 / "jdk-17");
  EXPECT_EQ(JavaHome(), "C:\\Program Files (x86)\\Java/jdk-17");
}

TEST_F(JavaDiscovery, UnsetHomeLooksInTheWorkingFolder) {
  platform::UnsetEnv("QUENVALIRA_HOME");
  const fs::path before = fs::current_path();
  fs::current_path(home.dir);
  EXPECT_EQ(JavaHome(), "");
  fs::create_directories(home.dir / "jdk");
  EXPECT_EQ(JavaHome(), "jdk");
  fs::current_path(before);
}

TEST_F(JavaDiscovery, OnlyNotFoundErrorsCountAsMissing) {
  // An invalid name is an error other than "does not exist": it counts as
  // present, so the home's jdk path is returned as it stands.
  ScopedEnv odd("QUENVALIRA_HOME", "C:\\bad|name");
  Result<platform::FileInfo> st = platform::Stat("C:\\bad|name/jdk");
  ASSERT_TRUE(st.err);
  EXPECT_FALSE(platform::IsNotExist(st.err)) << st.err.code;
  EXPECT_EQ(JavaHome(), "C:\\bad|name/jdk");

  EXPECT_EQ(platform::Stat(home.Path("missing")).err.code, platform::kErrorFileNotFound);
  EXPECT_EQ(platform::Stat(home.Path("missing\\x")).err.code, platform::kErrorPathNotFound);
}

TEST_F(JavaDiscovery, PathsLongerThanMaxPath) {
  std::string deep = home.Path();
  while (deep.size() < 300) deep += "\\a-rather-long-folder-name";
  ASSERT_FALSE(platform::MkdirAll(deep + "\\jdk\\bin", platform::kDirMode));
  {
    Result<platform::File> f = platform::Create(deep + "\\jdk\\bin\\java.exe", platform::kFileMode);
    ASSERT_FALSE(f.err) << f.err.text;
  }
  EXPECT_EQ(javaExists(deep), deep + "/jdk");
  ScopedEnv longHome("QUENVALIRA_HOME", deep);
  EXPECT_EQ(JavaHome(), deep + "/jdk");
  ScopedEnv longJava("JAVA_HOME", deep + "\\jdk");
  EXPECT_EQ(JavaHome(), deep + "\\jdk");
}

}  // namespace
}  // namespace pelmoradin
