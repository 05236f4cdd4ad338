// Swapping a new item in, and putting right what an interrupted run left,
// in a real home directory.
#include <gtest/gtest.h>

#include <map>

#include "../core/zip_builder.h"
#include "helpers.h"
#include "platform/win32.h"
#include "program/updater/updater.h"
#include "core/path.h"
#include "program/utils/extract.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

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
    MakeTree(home.dir, c.before);
    ASSERT_FALSE(swapIn(At("new"), At("t")));
    EXPECT_EQ(ReadTree(home.dir), c.after);
  }
}

TEST_F(Staging, ReadOnlyFileIsReplaced) {
  MakeTree(home.dir, {{"t", "old"}, {"new", "new"}});
  ASSERT_FALSE(platform::Chmod(At("t"), 0444));
  ASSERT_FALSE(swapIn(At("new"), At("t")));
  EXPECT_EQ(ReadTree(home.dir), (Tree{{"t", "new"}}));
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
    MakeTree(home.dir, {{"t", "/"}, {"t/x", "old"}, {"new", "/"}, {"new/z", "new"}});
    platform::KernelHandle held(CreateFileW(platform::WidePath(At(c.held)).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(held.Valid());
    Error err = swapIn(At("new"), At("t"));
    held.Reset();
    EXPECT_TRUE(err);
    EXPECT_EQ(ReadTree(home.dir),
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
      {"copies being deleted go, whatever their number",
       {{"lib", "/"}, {"lib/a", "new"}, {"lib.updater_del", "/"}, {"lib.updater_del/a", "part"},
        {"lib.3.updater_del", "/"}, {"gone.updater_del", "part"}},
       {{"lib", "/"}, {"lib/a", "new"}}},
      {"a copy being deleted never comes back as the target",
       {{"lib.updater_del", "/"}, {"lib.updater_del/a", "part"}, {"gone.2.updater_del", "part"}},
       {}},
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
    MakeTree(home.dir, c.before);
    RecoverInterruptedRun(manifest);
    EXPECT_EQ(ReadTree(home.dir), c.after);
  }
}

TEST_F(Staging, NestedItemsAreRecoveredThroughTheManifest) {
  MakeTree(home.dir, {{"a/b/lib.updater_old", "/"}, {"a/b/lib.updater_old/x", "old"},
                  {"a/b/lib.updater_new", "/"}});
  newVersion manifest;
  itemToUpdate item;
  item.Action = "remove";
  item.Name = "a/b/lib";
  manifest.Files.push_back(item);
  RecoverInterruptedRun(manifest);
  EXPECT_EQ(ReadTree(home.dir), (Tree{{"a", "/"}, {"a/b", "/"}, {"a/b/lib", "/"}, {"a/b/lib/x", "old"}}));
}

TEST_F(Staging, NestedCopiesBeingDeletedGoThroughTheManifest) {
  // Only the item's own deletion names: the folder may hold anything else.
  MakeTree(home.dir, {{"a/b/lib", "/"}, {"a/b/lib.updater_del", "/"}, {"a/b/lib.updater_del/x", "part"},
                  {"a/b/LIB.12.updater_del", "part"}, {"a/b/lib.x.updater_del", "kept"},
                  {"a/b/other.updater_del", "kept"}});
  newVersion manifest;
  itemToUpdate item;
  item.Action = "update";
  item.Name = "a/b/lib";
  manifest.Files.push_back(item);
  RecoverInterruptedRun(manifest);
  EXPECT_EQ(ReadTree(home.dir), (Tree{{"a", "/"}, {"a/b", "/"}, {"a/b/lib", "/"},
                                  {"a/b/lib.x.updater_del", "kept"},
                                  {"a/b/other.updater_del", "kept"}}));
}

TEST(StagingBounds, RecoveryStaysInsideTheHomeDirectory) {
  // The home directory sits beside another folder called "home", below a
  // folder "up"; every leftover name outside it must stay as it is. A name
  // checked against a stand-in home "C:\home" would take "..\home\x" for a
  // name inside; names found in the home directory give the bases ".", ".."
  // and "" (the home itself, its parent, nothing). The home directory is
  // spelt both ways: joined to a home with backslashes, ".." lands on the
  // working folder rather than the parent.
  TempDir top("staging-bounds");
  const fs::path up = top.dir / "up";
  const fs::path home = up / "Quenvalira";
  const Tree outside = {
      {"up", "/"},
      {"up/Quenvalira", "/"},
      {"up/Quenvalira.updater_old", "/"}, {"up/Quenvalira.updater_old/keep", "sibling"},
      {"up/Quenvalira.updater_new", "/"}, {"up/Quenvalira.updater_new/keep", "sibling"},
      {"up/Quenvalira.updater_tmp", "sibling"},
      {"up.updater_old", "/"}, {"up.updater_old/keep", "parent's sibling"},
      {"up.updater_new", "/"}, {"up.updater_new/keep", "parent's sibling"},
      {"up.updater_tmp", "parent's sibling"},
      {"up/home", "/"},
      {"up/home/x.updater_old", "/"}, {"up/home/x.updater_old/keep", "other home"},
      {"up/home/x.updater_new", "/"}, {"up/home/x.updater_new/keep", "other home"},
      {"up/home/x.updater_tmp", "other home"},
      {"up/home/y", "/"}, {"up/home/y/keep", "other home"},
      {"up/home/y.updater_old", "/"}, {"up/home/y.updater_old/keep", "other home"},
  };
  struct Case {
    const char* what;
    const char* item;  // a manifest item's name, or nullptr
    Tree before;       // in the home directory
    Tree after;
  } cases[] = {
      {"a download named for the base \".\"", nullptr, {{"..updater_tmp", "x"}}, {}},
      {"an extraction folder named for the base \".\"", nullptr,
       {{"..updater_new", "/"}, {"..updater_new/a", "x"}}, {}},
      {"an aside copy named for the base \".\"", nullptr, {{"..updater_old", "x"}},
       {{"..updater_old", "x"}}},
      {"an aside copy named for the base \"..\"", nullptr, {{"...updater_old", "x"}},
       {{"...updater_old", "x"}}},
      {"a download named for the base \"..\"", nullptr, {{"...updater_tmp", "x"}}, {}},
      {"an aside copy with no base", nullptr, {{".updater_old", "x"}}, {{".updater_old", "x"}}},
      {"an item in the home directory's sibling", "..\\home\\x", {}, {}},
      {"the same, whose target is there", "..\\home\\y", {}, {}},
      {"the same, through a folder", "a\\..\\..\\home\\x", {}, {}},
  };
  for (const std::string& spelling : {home.string(), home.generic_string()}) {
    ScopedEnv baseDir("QUENVALIRA_HOME", spelling);
    for (const Case& c : cases) {
      SCOPED_TRACE(spelling + ": " + c.what);
      Ignore(platform::RemoveAll(top.Path()), "a fresh tree for the row");
      MakeTree(top.dir, outside);
      MakeTree(home, c.before);
      newVersion manifest;
      if (c.item) {
        for (const char* action : {"update", "remove"}) {
          itemToUpdate item;
          item.Action = action;
          item.Name = c.item;
          manifest.Files.push_back(item);
        }
      }
      RecoverInterruptedRun(manifest);
      Tree expected = outside;
      for (const auto& [name, content] : c.after) expected["up/Quenvalira/" + name] = content;
      EXPECT_EQ(ReadTree(top.dir), expected);
    }
  }
}

TEST_F(Staging, AHeldFileInTheAsideCopyNeverComesBackNorBlocks) {
  // A program still has a file of the old folder open: the folder goes
  // aside with it, and deleting the aside copy stops at that file.
  MakeTree(home.dir, {{"t", "/"}, {"t/a", "old"}, {"t/sub", "/"}, {"t/sub/b", "old"},
                  {"new", "/"}, {"new/z", "new"}});
  platform::KernelHandle held(CreateFileW(platform::WidePath(At("t/sub/b")).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.Valid());
  ASSERT_FALSE(swapIn(At("new"), At("t")));
  // What is left of the old folder is under a name that says it is going.
  const Tree leftover = {{"t.updater_del", "/"}, {"t.updater_del/sub", "/"},
                         {"t.updater_del/sub/b", "old"}};
  Tree expected = leftover;
  expected.insert({{"t", "/"}, {"t/z", "new"}});
  EXPECT_EQ(ReadTree(home.dir), expected);

  // The next run of the item is not held up by it, and its own aside copy
  // goes whole.
  MakeTree(home.dir, {{"newer", "/"}, {"newer/w", "newer"}});
  EXPECT_FALSE(swapIn(At("newer"), At("t")));
  expected = leftover;
  expected.insert({{"t", "/"}, {"t/w", "newer"}});
  EXPECT_EQ(ReadTree(home.dir), expected);

  // With the item removed, recovery finds no target: the partial copy is
  // not put back in its place.
  newVersion manifest;
  itemToUpdate item;
  item.Action = "remove";
  item.Name = "t";
  manifest.Files.push_back(item);
  ASSERT_FALSE(platform::RemoveAll(At("t")));
  RecoverInterruptedRun(manifest);
  EXPECT_EQ(ReadTree(home.dir), leftover);

  // Once the file is let go, the next recovery deletes it.
  held.Reset();
  RecoverInterruptedRun(manifest);
  EXPECT_EQ(ReadTree(home.dir), Tree{});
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
  EXPECT_EQ(ReadTree(home.dir), (Tree{{"lib.updater_tmp", zipText}, {"lib.updater_new", "/"},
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
