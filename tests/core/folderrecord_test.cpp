#include "core/folderrecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmoradin {
namespace {

using folderrecord::Entry;
using folderrecord::Record;

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHead = "pelmoradin-folder-record 1\narchive " + kA + "\n";

// A record of a small tree: a folder, a file in it, an empty folder and a
// non-ASCII name, in byte order.
Record Sample() {
  Record r;
  r.archiveSha256 = kA;
  r.entries = {
      {"a.jar", false, 1, kB},
      {"empty", true, 0, ""},
      {"n\xc3\xa3o.txt", false, 0, kA},
      {"sub", true, 0, ""},
      {"sub/b.txt", false, 18446744073709551615u, kB},
  };
  return r;
}

const std::string kSampleText = kHead + "file 1 " + kB + " a.jar\n" + "dir empty\n" +
                                "file 0 " + kA + " n\xc3\xa3o.txt\n" + "dir sub\n" +
                                "file 18446744073709551615 " + kB + " sub/b.txt\n" + "end\n";

TEST(FolderRecord, FormatsAndReadsBack) {
  Result<std::string> text = folderrecord::Format(Sample());
  ASSERT_FALSE(text.err) << text.err.text;
  EXPECT_EQ(text.value(), kSampleText);
  Result<Record> back = folderrecord::Parse(text.value());
  ASSERT_FALSE(back.err) << back.err.text;
  EXPECT_EQ(back.value(), Sample());
}

TEST(FolderRecord, EmptyFolder) {
  Result<Record> r = folderrecord::Parse(kHead + "end\n");
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.value().archiveSha256, kA);
  EXPECT_TRUE(r.value().entries.empty());
}

// Every spelling but the one the writer makes is refused, with the line
// that broke the format.
TEST(FolderRecord, RefusesTable) {
  const std::string fileA = "file 1 " + kB + " a\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "malformed folder record: no line feed at the end"},
      {kHead + "end", "malformed folder record: no line feed at the end"},
      {kHead, "malformed folder record: no end line"},
      {kHead + fileA, "malformed folder record: no end line"},  // cut short
      {"pelmoradin-folder-record 2\narchive " + kA + "\nend\n", "malformed folder record: line 1"},
      {"pelmoradin-folder-record 1\r\narchive " + kA + "\nend\n", "malformed folder record: line 1"},
      {"pelmoradin-folder-record 1\narchive " + std::string(64, 'A') + "\nend\n",
       "malformed folder record: line 2"},
      {"pelmoradin-folder-record 1\narchive " + std::string(63, 'a') + "\nend\n",
       "malformed folder record: line 2"},
      {"pelmoradin-folder-record 1\nend\n", "malformed folder record: line 2"},
      {kHead + "end\nend\n", "malformed folder record: line 4"},    // after the end
      {kHead + "end\n\n", "malformed folder record: line 4"},
      {kHead + "file 01 " + kB + " a\nend\n", "malformed folder record: line 3"},  // leading zero
      {kHead + "file -1 " + kB + " a\nend\n", "malformed folder record: line 3"},
      {kHead + "file 18446744073709551616 " + kB + " a\nend\n", "malformed folder record: line 3"},
      {kHead + "file 1  " + kB + " a\nend\n", "malformed folder record: line 3"},
      {kHead + "file 1 " + std::string(64, 'F') + " a\nend\n", "malformed folder record: line 3"},
      {kHead + "file 1 " + kB + "\nend\n", "malformed folder record: line 3"},
      {kHead + "dir \nend\n", "malformed folder record: line 3"},
      {kHead + "dir a/\nend\n", "malformed folder record: line 3"},
      {kHead + "dir /a\nend\n", "malformed folder record: line 3"},
      {kHead + "dir a//b\nend\n", "malformed folder record: line 3"},
      {kHead + "dir .\nend\n", "malformed folder record: line 3"},
      {kHead + "dir ..\nend\n", "malformed folder record: line 3"},
      {kHead + "dir a\\b\nend\n", "malformed folder record: line 3"},
      {kHead + "dir a\tb\nend\n", "malformed folder record: line 3"},
      {kHead + "dir a\x7f\nend\n", "malformed folder record: line 3"},
      {kHead + "dir a\xc3\nend\n", "malformed folder record: line 3"},  // cut UTF-8
      {kHead + "dir a\r\nend\n", "malformed folder record: line 3"},
      {kHead + "Dir a\nend\n", "malformed folder record: line 3"},
      {kHead + "dir b\ndir a\nend\n", "malformed folder record: line 4"},  // out of order
      {kHead + "dir a\ndir a\nend\n", "malformed folder record: line 4"},  // twice
      {kHead + fileA + "dir a\nend\n", "malformed folder record: line 4"},
      {kHead + "file 1 " + kB + " a/b\nend\n", "malformed folder record: line 3"},  // no dir a
      {kHead + fileA + "file 1 " + kB + " a/b\nend\n", "malformed folder record: line 4"},
      {kHead + "dir " + std::string(folderrecord::kMaxPathBytes + 1, 'x') + "\nend\n",
       "malformed folder record: line 3"},
      {kHead + std::string(folderrecord::kMaxFileSize, 'x') + "\n",
       "malformed folder record: more than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    Result<Record> r = folderrecord::Parse(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err.text, c.error) << c.text;
  }
}

TEST(FolderRecord, PathAtTheBoundIsKept) {
  const std::string longest(folderrecord::kMaxPathBytes, 'x');
  Result<Record> r = folderrecord::Parse(kHead + "dir " + longest + "\nend\n");
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.value().entries.at(0).path, longest);
}

TEST(FolderRecord, EntriesPastTheBoundAreRefused) {
  // Names of six digits keep byte order and numeric order the same.
  const auto lines = [](size_t n) {
    std::string text = kHead;
    for (size_t i = 0; i < n; ++i) {
      const std::string name = std::to_string(100000 + i);
      text += "dir " + name + "\n";
    }
    return text + "end\n";
  };
  Result<Record> atBound = folderrecord::Parse(lines(folderrecord::kMaxEntries));
  ASSERT_FALSE(atBound.err) << atBound.err.text;
  EXPECT_EQ(atBound.value().entries.size(), folderrecord::kMaxEntries);
  Result<Record> past = folderrecord::Parse(lines(folderrecord::kMaxEntries + 1));
  ASSERT_TRUE(past.err);
  EXPECT_EQ(past.err.text, "malformed folder record: line " +
                               std::to_string(folderrecord::kMaxEntries + 3));
}

// The writer refuses what the reader would refuse, so no record it writes
// is unreadable and none stands for a tree it cannot describe.
TEST(FolderRecord, FormatRefusesTable) {
  const auto with = [](std::vector<Entry> entries, std::string archive = kA) {
    Record r;
    r.archiveSha256 = std::move(archive);
    r.entries = std::move(entries);
    return r;
  };
  const Record cases[] = {
      with({}, "A" + kA.substr(1)),
      with({}, ""),
      with({{"b", true, 0, ""}, {"a", true, 0, ""}}),
      with({{"a", true, 0, ""}, {"a", false, 1, kB}}),
      with({{"a/b", false, 1, kB}}),
      with({{"a\nb", false, 1, kB}}),
      with({{"a", false, 1, "xyz"}}),
      with({{"a", true, 3, ""}}),
      with({{"", true, 0, ""}}),
  };
  for (const Record& r : cases) {
    EXPECT_TRUE(folderrecord::Format(r).err) << (r.entries.empty() ? r.archiveSha256 : r.entries[0].path);
  }
}

}  // namespace
}  // namespace pelmoradin
