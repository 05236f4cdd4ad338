// Telling an installed item from one to fetch, against a real home
// directory: what counts as proof, and what does not.
#include <gtest/gtest.h>

#include <map>

#include "helpers.h"
#include "hostlink.h"
#include "platform/win32.h"
#include "program/updater/updater.h"
#include "core/text.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

constexpr char kArchive[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

itemToUpdate Item(const std::string& name, const std::string& hash, bool folder = false) {
  itemToUpdate item;
  item.Action = "update";
  item.Name = name;
  item.Folder = folder;
  item.Download.Amd64 = {"https://localhost/x", hash};
  return item;
}

class Unchanged : public ::testing::Test {
 protected:
  TempDir home{"unchanged"};

  void Fresh(const Tree& tree) {
    Ignore(platform::RemoveAll(home.Path()), "a fresh home for the row");
    fs::create_directories(home.dir);
    MakeTree(home.dir, tree);
  }
};

TEST_F(Unchanged, FileTable) {
  const struct {
    const char* what;
    Tree tree;
    itemToUpdate item;
    bool unchanged;
  } cases[] = {
      {"the same bytes", {{"a.jar", "abc"}}, Item("a.jar", kSha256Abc), true},
      {"the same bytes, nested", {{"lib/a.jar", "abc"}}, Item("lib/a.jar", kSha256Abc), true},
      {"an empty file", {{"a.jar", ""}}, Item("a.jar", kSha256Empty), true},
      {"other bytes", {{"a.jar", "abd"}}, Item("a.jar", kSha256Abc), false},
      {"the hash in upper case", {{"a.jar", "abc"}}, Item("a.jar", text::AsciiUpper(kSha256Abc)), false},
      {"missing", {}, Item("a.jar", kSha256Abc), false},
      {"a folder", {{"a.jar", "/"}}, Item("a.jar", kSha256Abc), false},
      {"a refused name", {{"VERSION", "abc"}}, Item("VERSION", kSha256Abc), false},
      {"outside the home directory", {}, Item("../unchanged-outside.txt", kSha256Abc), false},
  };
  WriteText(home.dir.parent_path() / "unchanged-outside.txt", "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh(c.tree);
    EXPECT_EQ(FileUnchanged(home.Path(), c.item), c.unchanged);
  }
  fs::remove(home.dir.parent_path() / "unchanged-outside.txt");
}

TEST_F(Unchanged, FileHeldOpenForWritingIsFetched) {
  Fresh({{"a.jar", "abc"}});
  // Another program that has the file open for writing may change it at any
  // moment: what it holds now proves nothing.
  HANDLE writer = CreateFileW((home.dir / "a.jar").wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FileUnchanged(home.Path(), Item("a.jar", kSha256Abc)));
  CloseHandle(writer);
  EXPECT_TRUE(FileUnchanged(home.Path(), Item("a.jar", kSha256Abc)));
}

// A link below the home directory, to a file or to a folder, is never read
// through, even when what it points at holds the published bytes. Wine 8
// makes no symbolic link through the Windows API that reads back as a
// reparse point, so under Wine this test skips itself; it runs on Windows.
// Under Wine, HostLinksAreNotFollowedUnderWine holds the rule instead.
TEST_F(Unchanged, LinksAreNotFollowed) {
  Fresh({{"real/a.jar", "abc"}});
  const fs::path outside = home.dir.parent_path() / "unchanged-link-target";
  fs::remove_all(outside);
  WriteText(outside / "a.jar", "abc");
  const bool fileLink = CreateSymbolicLinkW((home.dir / "a.jar").wstring().c_str(),
                                            (outside / "a.jar").wstring().c_str(), 0);
  const bool folderLink = CreateSymbolicLinkW((home.dir / "lib").wstring().c_str(),
                                              outside.wstring().c_str(),
                                              SYMBOLIC_LINK_FLAG_DIRECTORY);
  Result<platform::FileInfo> link = platform::Stat(home.Path("a.jar"));
  if (!fileLink || !folderLink || link.err || !link.value().isLink) {
    fs::remove_all(outside);
    GTEST_SKIP() << "this Wine makes no symbolic link that shows as a reparse point";
  }
  EXPECT_TRUE(FileUnchanged(home.Path(), Item("real/a.jar", kSha256Abc)));
  EXPECT_FALSE(FileUnchanged(home.Path(), Item("a.jar", kSha256Abc)));
  EXPECT_FALSE(FileUnchanged(home.Path(), Item("lib/a.jar", kSha256Abc)));
  fs::remove_all(outside);
}

// Under Wine, the host's symbolic links hold to the rule as well: one to a
// folder shows as a reparse point, one to a file as that file, and
// neither is read through, for a file or folder item reached through it at
// any depth. Each row first proves the same layout, record included, with
// a real folder or file in the link's place unchanged, so only the link
// tells the two apart.
TEST_F(Unchanged, HostLinksAreNotFollowedUnderWine) {
  if (!UnderWine()) GTEST_SKIP() << "host links exist only under Wine; LinksAreNotFollowed is Windows'";
  const fs::path outside = home.dir.parent_path() / "unchanged-host-link-target";
  const Tree linked = {{"a.jar", "abc"}, {"sub/b.jar", "abc"}};
  const struct {
    const char* what;
    const char* link;    // below the home directory
    const char* target;  // below `outside`, "" for `outside` itself
    itemToUpdate item;
  } cases[] = {
      {"a file in a linked folder", "lib", "", Item("lib/a.jar", kSha256Abc)},
      {"a file two folders below a link", "x", "", Item("x/sub/b.jar", kSha256Abc)},
      {"a linked folder", "lib", "", Item("lib", kArchive, true)},
      {"a folder in a linked folder", "x", "", Item("x/sub", kArchive, true)},
      {"a linked file", "a.jar", "a.jar", Item("a.jar", kSha256Abc)},
      {"a linked file in a folder", "lib/sub/b.jar", "sub/b.jar", Item("lib/sub/b.jar", kSha256Abc)},
      {"a linked file in a folder item", "lib/sub/b.jar", "sub/b.jar", Item("lib", kArchive, true)},
  };
  const auto unchanged = [&](const itemToUpdate& item) {
    return item.Folder ? FolderUnchanged(home.Path(), item) : FileUnchanged(home.Path(), item);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path link = home.dir / c.link;
    const fs::path target = c.target[0] == '\0' ? outside : outside / c.target;
    const fs::path record = home.dir / (c.item.Name + ".updater_rec");
    ASSERT_EQ(RemoveHostLink(link), "");
    Fresh({});
    if (c.target[0] == '\0') {
      MakeTree(link, linked);
    } else {
      MakeTree(home.dir / "lib", linked);
      WriteText(home.dir / "a.jar", "abc");
    }
    std::string recorded;
    if (c.item.Folder) {
      ASSERT_FALSE(RecordFolder(home.Path(c.item.Name), kArchive));
      recorded = ReadText(record);
    }
    EXPECT_TRUE(unchanged(c.item)) << "with a real folder or file in the link's place";
    Ignore(platform::RemoveAll(link.string()), "the link takes its place");
    Ignore(platform::RemoveAll(outside.string()), "a fresh target for the row");
    MakeTree(outside, linked);
    ASSERT_EQ(MakeHostLink(link, target), "");
    if (c.item.Folder) WriteText(record, recorded);  // the same record, wherever it now lies
    if (c.target[0] == '\0') {
      Result<platform::FileInfo> seen = platform::Stat(link.string());
      EXPECT_TRUE(!seen.err && seen.value().isLink) << "Stat sees the host's link as a link";
    }
    EXPECT_FALSE(unchanged(c.item)) << "through the link";
    ASSERT_EQ(RemoveHostLink(link), "");
  }
  Ignore(platform::RemoveAll(outside.string()), "clean-up after the test");
}

TEST_F(Unchanged, FolderMatchesItsRecordOnly) {
  const Tree lib = {{"lib", "/"}, {"lib/a.jar", "abc"}, {"lib/sub", "/"},
                    {"lib/sub/b.txt", ""}, {"lib/empty", "/"}};
  const auto recorded = [&] {
    Fresh(lib);
    EXPECT_FALSE(RecordFolder(home.Path("lib"), kArchive));
  };
  recorded();
  EXPECT_TRUE(FolderUnchanged(home.Path(), Item("lib", kArchive, true)));
  // The record names the hashes the disk held, in its own format.
  EXPECT_EQ(ReadText(home.dir / "lib.updater_rec"),
            std::string("pelmoradin-folder-record 1\narchive ") + kArchive + "\n" +
                "file 3 " + kSha256Abc + " a.jar\ndir empty\ndir sub\nfile 0 " + kSha256Empty +
                " sub/b.txt\nend\n");

  const struct {
    const char* what;
    void (*change)(const fs::path& home);
  } changes[] = {
      {"a changed file", [](const fs::path& h) { WriteText(h / "lib/a.jar", "abd"); }},
      {"an extra file", [](const fs::path& h) { WriteText(h / "lib/sub/c.txt", ""); }},
      {"a missing file", [](const fs::path& h) { fs::remove(h / "lib/sub/b.txt"); }},
      {"an extra folder", [](const fs::path& h) { fs::create_directories(h / "lib/new"); }},
      {"a missing folder", [](const fs::path& h) { fs::remove(h / "lib/empty"); }},
      {"no record", [](const fs::path& h) { fs::remove(h / "lib.updater_rec"); }},
      {"a record cut short", [](const fs::path& h) {
         const std::string text = ReadText(h / "lib.updater_rec");
         WriteText(h / "lib.updater_rec", text.substr(0, text.size() - 1));
       }},
      {"a file where the folder was", [](const fs::path& h) {
         fs::remove_all(h / "lib");
         WriteText(h / "lib", "abc");
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    recorded();
    c.change(home.dir);
    EXPECT_FALSE(FolderUnchanged(home.Path(), Item("lib", kArchive, true)));
  }
  SCOPED_TRACE("another archive");
  recorded();
  EXPECT_FALSE(FolderUnchanged(home.Path(), Item("lib", kSha256Empty, true)));
}

// The record takes a file's hash from what the extraction wrote when that
// can only be this file: named once (as NTFS compares names) with the size
// on the disk. Otherwise the file is read. The list's hashes are made up
// here, so the record shows which of the two it took.
TEST_F(Unchanged, RecordTakesTheExtractionsHashesWhereTheyAreSure) {
  constexpr char kListed[] = "1111111111111111111111111111111111111111111111111111111111111111";
  constexpr char kOther[] = "2222222222222222222222222222222222222222222222222222222222222222";
  const struct {
    const char* what;
    std::vector<ExtractedFile> extracted;
    const char* recorded;  // for a.jar
  } cases[] = {
      {"named once with its size", {{"a.jar", 3, kListed}}, kListed},
      {"named in another case", {{"A.JAR", 3, kListed}}, kListed},
      {"another size", {{"a.jar", 4, kListed}}, kSha256Abc},
      {"named twice", {{"a.jar", 3, kListed}, {"a.jar", 3, kOther}}, kSha256Abc},
      {"named twice in two cases", {{"a.jar", 3, kListed}, {"A.jar", 3, kOther}}, kSha256Abc},
      {"not named", {{"sub/b.txt", 0, kListed}}, kSha256Abc},
      {"nothing listed", {}, kSha256Abc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh({{"lib", "/"}, {"lib/a.jar", "abc"}, {"lib/sub", "/"}, {"lib/sub/b.txt", ""}});
    ASSERT_FALSE(RecordFolder(home.Path("lib"), kArchive, c.extracted));
    const std::string text = ReadText(home.dir / "lib.updater_rec");
    EXPECT_NE(text.find(std::string("file 3 ") + c.recorded + " a.jar\n"), std::string::npos)
        << text;
  }
}

TEST_F(Unchanged, ForgetFolderDeletesTheRecord) {
  Fresh({{"lib", "/"}, {"lib/a.jar", "abc"}});
  ASSERT_FALSE(RecordFolder(home.Path("lib"), kArchive));
  ASSERT_TRUE(fs::exists(home.dir / "lib.updater_rec"));
  EXPECT_FALSE(ForgetFolder(home.Path("lib")));
  EXPECT_FALSE(fs::exists(home.dir / "lib.updater_rec"));
  EXPECT_FALSE(ForgetFolder(home.Path("lib")));  // none is no error
}

// Start-up recovery keeps a record only beside the folder it describes:
// one whose folder is gone, and a record never renamed into place, go.
TEST_F(Unchanged, RecoveryDropsStrayRecords) {
  ScopedEnv baseDir{"QUENVALIRA_HOME", home.Path()};
  Fresh({{"lib", "/"}, {"lib.updater_rec", "kept"}, {"gone.updater_rec", "stray"},
         {"file.updater_rec", "stray"}, {"file", "a file"},
         {"lib.updater_rec.updater_tmp", "half"}, {"a/b", "/"}, {"a/b.updater_rec", "kept"},
         {"a/c.updater_rec", "stray"}, {"a/b.updater_rec.updater_tmp", "half"}});
  newVersion manifest;
  for (const char* name : {"a/b", "a/c"}) manifest.Files.push_back(Item(name, kSha256Abc, true));
  RecoverInterruptedRun(manifest);
  EXPECT_EQ(ReadTree(home.dir), (Tree{{"lib", "/"}, {"lib.updater_rec", "kept"}, {"file", "a file"},
                         {"a", "/"}, {"a/b", "/"}, {"a/b.updater_rec", "kept"}}));
}

}  // namespace
}  // namespace pelmoradin
