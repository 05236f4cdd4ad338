#include "core/folderindex.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmoradin {
namespace {

constexpr const char* kSumA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

folderindex::Entry FileEntry(std::string name, uint64_t offset, uint64_t end) {
  folderindex::Entry e;
  e.entry.name = std::move(name);
  e.entry.method = 8;
  e.entry.flags = 0x0800;
  e.entry.crc32 = 0x0012abcd;
  e.entry.compressedSize = end - offset - 40;
  e.entry.uncompressedSize = 3;
  e.entry.localHeaderOffset = offset;
  e.entry.creatorVersion = 0x0314;
  e.entry.externalAttributes = 0x81a40000;
  e.end = end;
  e.sha256 = kSumA;
  return e;
}

folderindex::Index Sample() {
  folderindex::Index index;
  index.archiveSize = 1000;
  folderindex::Entry dir = FileEntry("lib/", 0, 50);
  dir.entry.method = 0;
  dir.entry.compressedSize = 0;
  dir.entry.uncompressedSize = 0;
  dir.sha256.clear();
  index.entries.push_back(dir);
  index.entries.push_back(FileEntry("lib/a b.jar", 50, 200));
  index.entries.push_back(FileEntry("lib/ç.txt", 200, 900));
  return index;
}

TEST(FolderIndex, EncodeDecodeRoundTrip) {
  Result<std::string> file = folderindex::Encode(Sample());
  ASSERT_FALSE(file.err) << file.err.text;
  EXPECT_EQ(file.value(),
            std::string("pelmoradin-folder-index 1\narchive 1000\n"
                        "entry 0 2048 0012abcd 0 0 0 50 788 2175008768 - lib/\n"
                        "entry 8 2048 0012abcd 110 3 50 200 788 2175008768 ") +
                kSumA + " lib/a b.jar\nentry 8 2048 0012abcd 660 3 200 900 788 2175008768 " +
                kSumA + " lib/ç.txt\nend\n");
  Result<folderindex::Index> back = folderindex::Decode(file.value());
  ASSERT_FALSE(back.err) << back.err.text;
  ASSERT_EQ(back.value().entries.size(), 3u);
  EXPECT_EQ(back.value().archiveSize, 1000u);
  const folderindex::Index sample = Sample();
  for (size_t i = 0; i < 3; ++i) {
    const folderindex::Entry& a = sample.entries[i];
    const folderindex::Entry& b = back.value().entries[i];
    EXPECT_EQ(b.entry.name, a.entry.name);
    EXPECT_EQ(b.entry.method, a.entry.method);
    EXPECT_EQ(b.entry.flags, a.entry.flags);
    EXPECT_EQ(b.entry.crc32, a.entry.crc32);
    EXPECT_EQ(b.entry.compressedSize, a.entry.compressedSize);
    EXPECT_EQ(b.entry.uncompressedSize, a.entry.uncompressedSize);
    EXPECT_EQ(b.entry.localHeaderOffset, a.entry.localHeaderOffset);
    EXPECT_EQ(b.entry.creatorVersion, a.entry.creatorVersion);
    EXPECT_EQ(b.entry.externalAttributes, a.entry.externalAttributes);
    EXPECT_EQ(b.end, a.end);
    EXPECT_EQ(b.sha256, a.sha256);
  }
}

TEST(FolderIndex, DecodeRefusesAnythingElse) {
  const std::string good = folderindex::Encode(Sample()).value();
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string bad = good;
    const size_t at = bad.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? bad : bad.replace(at, from.size(), to);
  };
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"another header", replaced("folder-index 1", "folder-index 2")},
      {"no end line", replaced("end\n", "")},
      {"a line after the end", good + "end\n"},
      {"no line feed at the end", good.substr(0, good.size() - 1)},
      {"CR in a line", replaced("archive 1000", "archive 1000\r")},
      {"archive size with a leading zero", replaced("archive 1000", "archive 01000")},
      {"crc in upper case", replaced("0012abcd 110", "0012ABCD 110")},
      {"crc of 7 digits", replaced("0012abcd 110", "012abcd 110")},
      {"method past 16 bits", replaced("entry 8 2048 0012abcd 110", "entry 65536 2048 0012abcd 110")},
      {"a file without a hash", replaced(std::string(kSumA) + " lib/a b.jar", "- lib/a b.jar")},
      {"a folder with a hash", replaced("- lib/", std::string(kSumA) + " lib/")},
      {"no name", replaced(" lib/a b.jar", " ")},
      {"ranges that overlap", replaced("660 3 200 900", "660 3 199 900")},
      {"a range past the archive", replaced("660 3 200 900", "660 3 200 1001")},
      {"data longer than its range", replaced("660 3 200 900", "700 3 200 900")},
      {"an unknown line", replaced("end\n", "extra\nend\n")},
      {"past the bound", good + std::string(4 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) EXPECT_TRUE(folderindex::Decode(c.file).err) << c.what;
  EXPECT_FALSE(folderindex::Decode(good).err);
}

TEST(FolderIndex, EncodeRefusesWhatItCannotWrite) {
  for (const char* name : {"a\nb", "a\rb", ""}) {
    folderindex::Index index = Sample();
    index.entries[1].entry.name = name;
    EXPECT_TRUE(folderindex::Encode(index).err) << name;
  }
  folderindex::Index overlapping = Sample();
  overlapping.entries[2].entry.localHeaderOffset = 100;
  EXPECT_TRUE(folderindex::Encode(overlapping).err);
}

}  // namespace
}  // namespace pelmoradin
