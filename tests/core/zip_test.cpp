#include "core/zip.h"

#include <gtest/gtest.h>

#include "core/path.h"
#include "zip_builder.h"

namespace pelmoradin::zip {
namespace {

using testing_helpers::BuildZip;
using testing_helpers::MemoryReader;
using testing_helpers::SharedDataZip;
using testing_helpers::ZipItem;

// Every entry's data, or the first error met while reading.
struct ReadBack {
  std::vector<std::string> names;
  std::vector<std::string> data;
  Error err;
};

ReadBack ReadAll(const std::string& archive, size_t chunk = 32 * 1024) {
  ReadBack back;
  const ReadAt readAt = MemoryReader(archive);
  Result<std::vector<Entry>> entries = ReadDirectory(readAt, archive.size());
  if (entries.err) {
    back.err = entries.err;
    return back;
  }
  for (const Entry& e : entries.value()) {
    back.names.push_back(e.name);
    Result<EntryReader> r = OpenEntry(readAt, e);
    if (r.err) {
      back.err = r.err;
      return back;
    }
    std::string data;
    std::string buffer(chunk, '\0');
    for (;;) {
      Result<size_t> n = ReadEntry(r.value(), buffer.data(), buffer.size());
      if (n.err) {
        back.err = n.err;
        return back;
      }
      if (n.value() == 0) break;
      data.append(buffer.data(), n.value());
    }
    back.data.push_back(data);
  }
  return back;
}

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7919) % 251));
  return s;
}

TEST(ZipRead, StoredDeflatedAndZip64) {
  const std::vector<ZipItem> items = {
      {.name = "a.txt", .data = "hello", .method = 0},
      {.name = "dir/", .data = "", .method = 0},
      {.name = "dir/big.bin", .data = Pattern(200'000), .method = 8},
      {.name = "empty", .data = "", .method = 8},
  };
  for (bool zip64 : {false, true}) {
    for (size_t chunk : {size_t{1}, size_t{1000}, size_t{32 * 1024}}) {
      if (chunk == 1 && zip64) continue;  // one slow pass is enough
      ReadBack back = ReadAll(BuildZip(items, zip64, "a comment"), chunk);
      ASSERT_FALSE(back.err) << back.err.text;
      EXPECT_EQ(back.names, (std::vector<std::string>{"a.txt", "dir/", "dir/big.bin", "empty"}));
      EXPECT_EQ(back.data, (std::vector<std::string>{"hello", "", Pattern(200'000), ""}));
    }
  }
}

TEST(ZipRead, EmptyArchive) {
  ReadBack back = ReadAll(BuildZip({}));
  EXPECT_FALSE(back.err) << back.err.text;
  EXPECT_TRUE(back.names.empty());
}

TEST(ZipRead, DamagedArchivesGiveTheirErrors) {
  const std::string text = "some text that compresses, some text that compresses";
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"empty file", "", kErrFormat},
      {"not a zip", std::string(5000, 'x'), kErrFormat},
      {"unknown method", BuildZip({{.name = "a", .data = "x", .method = 12}}), kErrAlgorithm},
      {"wrong CRC", BuildZip({{.name = "a", .data = text, .crc = 1234}}), kErrChecksum},
      {"wrong CRC, stored", BuildZip({{.name = "a", .data = text, .method = 0, .crc = 1}}),
       kErrChecksum},
      {"size larger than data",
       BuildZip({{.name = "a", .data = text, .uncompressedSize = 1000}}), kErrUnexpectedEof},
      {"size smaller than data", BuildZip({{.name = "a", .data = text, .uncompressedSize = 3}}),
       kErrUnexpectedEof},
      {"stored, size smaller",
       BuildZip({{.name = "a", .data = text, .method = 0, .uncompressedSize = 3}}),
       kErrUnexpectedEof},
      {"deflate stream cut short", BuildZip({{.name = "a", .data = Pattern(5000), .compressedSize = 100}}),
       kErrUnexpectedEof},
  };
  for (const Case& c : cases) {
    ReadBack back = ReadAll(c.archive);
    EXPECT_EQ(back.err.text, c.error) << c.what;
  }
}

TEST(ZipRead, CorruptDeflateDataIsTheDecompressorsError) {
  std::string archive = BuildZip({{.name = "a", .data = Pattern(5000)}});
  // The deflate data starts after the 30-byte local header and the name.
  for (size_t i = 31; i < 60; ++i) archive[i] = static_cast<char>(0xff);
  ReadBack back = ReadAll(archive);
  ASSERT_TRUE(back.err);
  EXPECT_EQ(back.err.text.rfind("flate: ", 0), 0u) << back.err.text;
}

TEST(ZipRead, EncryptedEntriesFailWithoutBeingRecognised) {
  // The encryption flag is not looked at: the scrambled data fails one of
  // the integrity checks instead.
  ReadBack stored = ReadAll(BuildZip({{.name = "s", .data = "secret", .method = 0, .encrypted = true}}));
  EXPECT_EQ(stored.err.text, kErrUnexpectedEof);
  ReadBack deflated = ReadAll(BuildZip({{.name = "d", .data = Pattern(4000), .encrypted = true}}));
  EXPECT_TRUE(deflated.err);
}

TEST(ZipRead, CrcOfZeroIsNotChecked) {
  ReadBack back = ReadAll(BuildZip({{.name = "a", .data = "abc", .crc = 0}}));
  EXPECT_FALSE(back.err) << back.err.text;
  EXPECT_EQ(back.data, std::vector<std::string>{"abc"});
}

TEST(ZipRead, TruncatedArchivesNeverSucceedOrCrash) {
  const std::string archive =
      BuildZip({{.name = "a.txt", .data = Pattern(3000)}, {.name = "b", .data = "b", .method = 0}});
  for (size_t len = 0; len < archive.size(); ++len) {
    EXPECT_TRUE(ReadAll(archive.substr(0, len)).err) << "length " << len;
  }
}

TEST(ZipRead, CountMismatchIsAFormatError) {
  std::string archive = BuildZip({{.name = "a", .data = "x"}});
  // Total records in the end record (offset 10 from its start) says 2.
  archive[archive.size() - 22 + 10] = 2;
  EXPECT_EQ(ReadAll(archive).err.text, kErrFormat);
}

TEST(ZipRead, EntriesThatShareBytesAreRefused) {
  const std::string text = "some text that compresses, some text that compresses";
  // BuildZip puts entries one after the other: a compressed size that is
  // too large makes an entry's data run over what follows it.
  const size_t deflated = testing_helpers::RawDeflate(text).size();
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"20 records, one entry", SharedDataZip(1 << 20, 20), "zip: entry \"fb\" overlaps entry \"fa\""},
      {"2 records, one entry", SharedDataZip(100, 2), "zip: entry \"fb\" overlaps entry \"fa\""},
      {"data runs over the next entry",
       BuildZip({{.name = "a", .data = text, .compressedSize = int64_t(deflated + 1)},
                 {.name = "b", .data = "b", .method = 0}}),
       "zip: entry \"b\" overlaps entry \"a\""},
      {"data runs into the central directory",
       BuildZip({{.name = "a", .data = text, .method = 0},
                 {.name = "b", .data = text, .method = 0, .compressedSize = int64_t(text.size() + 1)}}),
       "zip: entry \"b\" overlaps the central directory"},
      {"size beyond the file",
       BuildZip({{.name = "a", .data = "x", .method = 0, .compressedSize = int64_t{1} << 40}}, true),
       "zip: entry \"a\" overlaps the central directory"},
  };
  for (const Case& c : cases) {
    const ReadAt readAt = MemoryReader(c.archive);
    Result<std::vector<Entry>> entries = ReadDirectory(readAt, c.archive.size());
    ASSERT_TRUE(entries.err) << c.what;
    EXPECT_EQ(entries.err.text, c.error) << c.what;
  }
  // The same shapes without the overlap read back whole.
  ReadBack one = ReadAll(SharedDataZip(100, 1));
  EXPECT_FALSE(one.err) << one.err.text;
  EXPECT_EQ(one.data, std::vector<std::string>{std::string(100, '\0')});
  ReadBack apart = ReadAll(BuildZip({{.name = "a", .data = text}, {.name = "b", .data = "b", .method = 0}}));
  EXPECT_FALSE(apart.err) << apart.err.text;
}

TEST(ZipMode, HostSystemTable) {
  struct Case {
    uint16_t host;
    uint32_t external;
    const char* name;
    uint32_t permissions;
    bool isDir;
  } cases[] = {
      {0, 0x00, "f", 0666, false},
      {0, 0x01, "f", 0444, false},
      {0, 0x10, "d", 0777, true},
      {0, 0x11, "d", 0555, true},
      {11, 0x01, "f", 0444, false},
      {14, 0x20, "f", 0666, false},
      {3, 0100755u << 16, "f", 0755, false},
      {3, 0040755u << 16, "d", 0755, true},
      {3, 0120777u << 16, "link", 0777, false},
      {19, 0100444u << 16, "f", 0444, false},
      {10, 0xffffffff, "f", 0, false},
      {10, 0, "d/", 0, true},
      {3, 0100644u << 16, "d/", 0644, true},
  };
  for (const Case& c : cases) {
    Entry e;
    e.creatorVersion = static_cast<uint16_t>((c.host << 8) | 20);
    e.externalAttributes = c.external;
    e.name = c.name;
    const Mode m = ModeOf(e);
    EXPECT_EQ(m.permissions, c.permissions) << c.host << " " << c.name;
    EXPECT_EQ(m.isDir, c.isDir) << c.host << " " << c.name;
  }
}

TEST(ZipExtractionPath, ContainedOrRefused) {
  const std::string dest = "C:\\home/lib";
  struct Case {
    std::string name;
    const char* path;  // the path written, or the one the error names
    bool ok;
  } cases[] = {
      {"a.txt", "C:\\home\\lib\\a.txt", true},
      {"sub/dir/b.txt", "C:\\home\\lib\\sub\\dir\\b.txt", true},
      {"sub\\b.txt", "C:\\home\\lib\\sub\\b.txt", true},
      {"sub/../c.txt", "C:\\home\\lib\\c.txt", true},
      {"../x", "C:\\home\\x", false},
      {"..\\x", "C:\\home\\x", false},
      {"sub/../../x", "C:\\home\\x", false},
      {"./", "C:\\home\\lib", false},  // the destination itself
      {".", "C:\\home\\lib", false},
      {"", "C:\\home\\lib", false},
      {"/etc/passwd", "C:\\home\\lib\\etc\\passwd", false},
      {"\\Windows\\x", "C:\\home\\lib\\Windows\\x", false},
      {"C:/x", "C:\\home\\lib\\C:\\x", false},
      {"C:x", "C:\\home\\lib\\C:x", false},
      {"a:stream", "C:\\home\\lib\\a:stream", false},
      {std::string("a\0/../../x", 10), "C:\\home\\x", false},
      {"a\\b/../..", "C:\\home\\lib", false},
      {"lib.", "C:\\home\\lib\\lib.", false},
      {"sub/CON", "C:\\home\\lib\\sub\\CON", false},
      {"aux.txt", "C:\\home\\lib\\aux.txt", false},
      {"sub /x", "C:\\home\\lib\\sub \\x", false},
  };
  for (const Case& c : cases) {
    Result<std::string> p = ExtractionPath(dest, c.name);
    if (c.ok) {
      EXPECT_FALSE(p.err) << c.name << ": " << p.err.text;
      EXPECT_EQ(p.value(), c.path);
    } else {
      ASSERT_TRUE(p.err) << c.name;
      EXPECT_EQ(p.err.text, std::string(c.path) + " is an illegal filepath") << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmoradin::zip
