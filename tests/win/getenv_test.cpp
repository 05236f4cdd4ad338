// Java discovery against real folders in the test's own Wine prefix.
#include "program/getenv/getenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Each row lays out the machine, then asks JavaHome. Runtimes get a
// bin\java.exe; other entries are folders (ending in \) or files.
TEST_F(JavaDiscovery, SearchOrder) {
  const char* const kHomeJdk = "<home>/jdk";
  struct Case {
    const char* what;
    std::vector<fs::path> runtimes;
    std::vector<fs::path> others;
    const char* javaHome;  // nullptr: unset
    std::string chosen;
  } cases[] = {
      {"JAVA_HOME is trusted as it is", {kProgramFiles / "jdk-17"}, {}, "C:\\nowhere\\jdk",
       "C:\\nowhere\\jdk"},
      {"nothing installed", {}, {}, nullptr, ""},
      {"empty install folders", {}, {kProgramFiles / "", kProgramFilesX86 / ""}, nullptr, ""},
      {"'-' sorts before '1'", {kProgramFiles / "jdk1.8.0_281", kProgramFiles / "jdk-11.0.2"}, {},
       nullptr, "C:\\Program Files\\Java/jdk-11.0.2"},
      {"jdk before jre", {kProgramFiles / "jre1.8.0_301", kProgramFiles / "jdk-17"}, {}, nullptr,
       "C:\\Program Files\\Java/jdk-17"},
      {"upper case before lower case", {kProgramFiles / "adopt-17", kProgramFiles / "Zulu-8"}, {},
       nullptr, "C:\\Program Files\\Java/Zulu-8"},
      {"entries without java.exe are skipped", {kProgramFiles / "jdk-21"},
       {kProgramFiles / "aaa-empty" / "bin" / "", kProgramFiles / "a-file"}, nullptr,
       "C:\\Program Files\\Java/jdk-21"},
      {"the x86 folder comes second", {kProgramFilesX86 / "jre1.8.0_301"},
       {kProgramFiles / "jdk-broken" / ""}, nullptr, "C:\\Program Files (x86)\\Java/jre1.8.0_301"},
      // The x86 runtime's name sorts first, so only the folder order decides.
      {"a runtime in both folders: Program Files wins",
       {kProgramFiles / "jre1.8.0_301", kProgramFilesX86 / "jdk-11"}, {}, nullptr,
       "C:\\Program Files\\Java/jre1.8.0_301"},
      {"the home's jdk folder comes last, even empty", {}, {"<home>/jdk/"}, nullptr, kHomeJdk},
      {"an installed runtime beats the home's jdk", {kProgramFilesX86 / "jdk-17"},
       {"<home>/jdk/"}, nullptr, "C:\\Program Files (x86)\\Java/jdk-17"},
  };
  const auto inHome = [this](const fs::path& p) {
    const std::string s = p.string();
    return s.rfind("<home>", 0) == 0 ? fs::path(home.Path() + s.substr(6)) : p;
  };
  for (const Case& c : cases) {
    RemoveInstallFolders();
    Ignore(platform::RemoveAll(home.Path("jdk")), "absent in most rows");
    if (c.javaHome) platform::SetEnv("JAVA_HOME", c.javaHome);
    for (const fs::path& runtime : c.runtimes) InstallRuntime(inHome(runtime));
    for (const fs::path& other : c.others) {
      const fs::path p = inHome(other);
      if (p.filename().empty()) {
        fs::create_directories(p);
      } else {
        WriteText(p, "not a runtime");
      }
    }
    const std::string chosen = c.chosen == kHomeJdk ? home.Path() + "/jdk" : c.chosen;
    EXPECT_EQ(JavaHome(), chosen) << c.what;
    platform::UnsetEnv("JAVA_HOME");
  }
}

TEST_F(JavaDiscovery, JavaExistsLooksInsideOneFolder) {
  InstallRuntime(kProgramFiles / "jdk-21");
  EXPECT_EQ(javaExists(kProgramFiles.string()), "C:\\Program Files\\Java/jdk-21");
  EXPECT_EQ(javaExists("C:\\Program Files\\NoSuchFolder"), "");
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
