// Swapping a new item in, and putting right what an interrupted run left,
// in a real home directory.
#include <gtest/gtest.h>

#include <map>

#include "../core/zip_builder.h"
#include "helpers.h"
#include "platform/win32.h"
#include "program/updater/updater.h"
#include "core/path.h"
#include "program/utils/utils.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

// {relative path: content}, a folder as "/" (so "" is an empty file).
using Tree = std::map<std::string, std::string>;

void Make(const fs::path& root, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    if (content == "/") {
      fs::create_directories(root / name);
    } else {
      WriteText(root / name, content);
    }
  }
}

Tree Read(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    tree[name] = entry.is_directory() ? "/" : ReadText(entry.path());
  }
  return tree;
}

class Staging : public ::testing::Test {
 protected:
  TempDir home{"staging"};
  ScopedEnv baseDir{"QUENVALIRA_HOME", home.Path()};

  std::string At(const std::string& name) { return home.Path() + "/" + name; }
};

TEST_F(Staging, SwapInPutsTheNewItemInPlace) {
  struct Case {
    const char* what;
    Tree before;  // "new" is swapped in for "t"
    Tree after;
  } cases[] = {
      {"file over file", {{"t", "old"}, {"new", "new"}}, {{"t", "new"}}},
      {"file, nothing there", {{"new", "new"}}, {{"t", "new"}}},
      {"file over folder",
       {{"t", "/"}, {"t/x", "old"}, {"new", "new"}},
       {{"t", "new"}}},
      {"folder over folder",
       {{"t", "/"}, {"t/x", "old"}, {"t/gone/y", "old"}, {"new", "/"}, {"new/z", "new"}},
       {{"t", "/"}, {"t/z", "new"}}},
      {"folder over file", {{"t", "old"}, {"new", "/"}, {"new/z", "new"}},
       {{"t", "/"}, {"t/z", "new"}}},
      {"a stale aside copy is replaced",
       {{"t", "/"}, {"t.updater_old", "stale"}, {"new", "/"}, {"new/z", "new"}},
       {{"t", "/"}, {"t/z", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ignore(platform::RemoveAll(home.Path()), "a fresh home for the row");
    fs::create_directories(home.dir);
    Make(home.dir, c.before);
    ASSERT_FALSE(swapIn(At("new"), At("t")));
    EXPECT_EQ(Read(home.dir), c.after);
  }
}

TEST_F(Staging, ReadOnlyFileIsReplaced) {
  Make(home.dir, {{"t", "old"}, {"new", "new"}});
  ASSERT_FALSE(platform::Chmod(At("t"), 0444));
  ASSERT_FALSE(swapIn(At("new"), At("t")));
  EXPECT_EQ(Read(home.dir), (Tree{{"t", "new"}}));
}

TEST_F(Staging, AFailedSwapLeavesTheOldItem) {
  // Another program has a folder open (without delete sharing), so Windows
  // refuses to rename it. Either way the old folder ends up in place and
  // the new one stays where it was for the caller to delete.
  struct Case {
    const char* what;
    const char* held;
  } cases[] = {
      // The old folder cannot go aside: nothing has moved yet.
      {"the installed folder is held", "t"},
      // The old folder has gone aside, the new one cannot go in: the old
      // one must come back.
      {"the new folder is held", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ignore(platform::RemoveAll(home.Path()), "a fresh home for the row");
    fs::create_directories(home.dir);
    Make(home.dir, {{"t", "/"}, {"t/x", "old"}, {"new", "/"}, {"new/z", "new"}});
    platform::KernelHandle held(CreateFileW(platform::WidePath(At(c.held)).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(held.Valid());
    Error err = swapIn(At("new"), At("t"));
    held.Reset();
    EXPECT_TRUE(err);
    EXPECT_EQ(Read(home.dir),
              (Tree{{"t", "/"}, {"t/x", "old"}, {"new", "/"}, {"new/z", "new"}}));
  }
}

TEST_F(Staging, RecoveryAfterAnInterruptedRun) {
  // The states a run can be cut in, beside the item "lib" that the manifest
  // lists and the item "gone" that it no longer lists.
  struct Case {
    const char* when;
    Tree before;
    Tree after;
  } cases[] = {
      {"during a download", {{"lib", "/"}, {"lib/a", "old"}, {"lib.updater_tmp", "part"}},
       {{"lib", "/"}, {"lib/a", "old"}}},
      {"during an extraction",
       {{"lib", "/"}, {"lib/a", "old"}, {"lib.updater_tmp", "zip"}, {"lib.updater_new", "/"},
        {"lib.updater_new/a", "ne"}},
       {{"lib", "/"}, {"lib/a", "old"}}},
      {"between the two renames: the old one comes back",
       {{"lib.updater_old", "/"}, {"lib.updater_old/a", "old"}, {"lib.updater_new", "/"},
        {"lib.updater_new/a", "new"}},
       {{"lib", "/"}, {"lib/a", "old"}}},
      {"after the new one went in: the old one goes",
       {{"lib", "/"}, {"lib/a", "new"}, {"lib.updater_old", "/"}, {"lib.updater_old/a", "old"}},
       {{"lib", "/"}, {"lib/a", "new"}}},
      {"an item the manifest no longer lists",
       {{"gone.updater_old", "old file"}, {"gone.updater_tmp", "x"}}, {{"gone", "old file"}}},
      {"VERSION and launcher copies",
       {{"VERSION", "41"}, {"VERSION.updater_tmp", "42"}, {"pelmoradin.exe", "exe"},
        {"pelmoradin.exe.updater_tmp", "ex"}, {"pelmoradin_updater_tmp.exe", "exe 2"}},
       {{"VERSION", "41"}, {"pelmoradin.exe", "exe"}, {"pelmoradin_updater_tmp.exe", "exe 2"}}},
      {"nothing left", {{"lib", "/"}, {"lib/a", "old"}}, {{"lib", "/"}, {"lib/a", "old"}}},
  };
  newVersion manifest;
  itemToUpdate lib;
  lib.Action = "update";
  lib.Name = "lib";
  lib.Folder = true;
  manifest.Files.push_back(lib);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    Ignore(platform::RemoveAll(home.Path()), "a fresh home for the row");
    fs::create_directories(home.dir);
    Make(home.dir, c.before);
    RecoverInterruptedRun(manifest);
    EXPECT_EQ(Read(home.dir), c.after);
  }
}

TEST_F(Staging, NestedItemsAreRecoveredThroughTheManifest) {
  Make(home.dir, {{"a/b/lib.updater_old", "/"}, {"a/b/lib.updater_old/x", "old"},
                  {"a/b/lib.updater_new", "/"}});
  newVersion manifest;
  itemToUpdate item;
  item.Action = "remove";
  item.Name = "a/b/lib";
  manifest.Files.push_back(item);
  RecoverInterruptedRun(manifest);
  EXPECT_EQ(Read(home.dir), (Tree{{"a", "/"}, {"a/b", "/"}, {"a/b/lib", "/"}, {"a/b/lib/x", "old"}}));
}

TEST_F(Staging, UnzipIntoNamesEntriesAsUnderTheTarget) {
  // Written under the staging folder, checked against and named after the
  // target, so report texts are those of the folder being replaced. The
  // names that only the staging folder would accept are refused as well.
  const std::string target = path::WindowsClean(At("lib"));
  const std::string zipText =
      BuildZip({{.name = "a.txt", .data = "A"}, {.name = "sub/b.txt", .data = "B"}});
  const std::string archive = At("lib.updater_tmp");
  WriteText(archive, zipText);
  Result<std::vector<std::string>> files = UnzipInto(archive, At("lib"), At("lib.updater_new"));
  ASSERT_FALSE(files.err) << files.err.text;
  EXPECT_EQ(files.value(), (std::vector<std::string>{target + "\\a.txt", target + "\\sub\\b.txt"}));
  EXPECT_EQ(Read(home.dir), (Tree{{"lib.updater_tmp", zipText}, {"lib.updater_new", "/"},
                                  {"lib.updater_new/a.txt", "A"}, {"lib.updater_new/sub", "/"},
                                  {"lib.updater_new/sub/b.txt", "B"}}));

  for (const std::string bad : {"../x", "./", "../lib.updater_new/x"}) {
    SCOPED_TRACE(bad);
    Ignore(platform::RemoveAll(home.Path()), "a fresh home for the row");
    WriteText(archive, BuildZip({{.name = "a.txt", .data = "A"}, {.name = bad, .data = "X"}}));
    files = UnzipInto(archive, At("lib"), At("lib.updater_new"));
    EXPECT_EQ(files.err.text, path::WindowsJoin({At("lib"), bad}) + " is an illegal filepath");
    EXPECT_EQ(files.partial(), std::vector<std::string>{target + "\\a.txt"});
    EXPECT_EQ(ReadText(home.dir / "lib.updater_new" / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(home.dir / "x"));
    EXPECT_FALSE(fs::exists(home.dir / "lib.updater_new" / "x"));
  }
}

}  // namespace
}  // namespace pelmoradin
