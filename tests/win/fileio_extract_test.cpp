// Copy, checksum and extraction against Wine's real file system.
#include "program/utils/extract.h"
#include "program/utils/fileio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "../core/zip_builder.h"
#include "helpers.h"
#include "program/utils/flush.h"
#include "platform/win32.h"
#include "core/folderindex.h"
#include "core/path.h"
#include "core/text.h"
#include "core/zip.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

bool IsReadOnly(const std::string& p) {
  const DWORD attributes = GetFileAttributesW(platform::WidePath(p).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Holds a file open without any sharing, as another program might.
struct Lock {
  platform::KernelHandle h;
  explicit Lock(const std::string& p)
      : h(CreateFileW(platform::WidePath(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr)) {}
};

// A failure does not stop the walk: everything else goes, and the first
// failure is reported. (A listing that fails on a folder that exists cannot
// be made under Wine, where the tests run as root and every folder that
// stats can be listed; that branch reports the listing's error without
// reading its value.)
TEST(RemoveAll, GoesOnPastAFailureAndReportsIt) {
  TempDir tmp("removeall");
  const std::string root = tmp.Path("tree");
  WriteText(tmp.dir / "tree" / "a" / "held.txt", "held");
  WriteText(tmp.dir / "tree" / "a" / "b" / "ro.txt", "read-only");
  WriteText(tmp.dir / "tree" / "c.txt", "c");
  ASSERT_FALSE(platform::Chmod(tmp.Path("tree/a/b/ro.txt"), 0444));
  {
    Lock held(tmp.Path("tree/a/held.txt"));
    Error err = platform::RemoveAll(root);
    EXPECT_NE(err.text.find("held.txt"), std::string::npos) << err.text;
    EXPECT_TRUE(fs::exists(tmp.dir / "tree" / "a" / "held.txt"));
    EXPECT_FALSE(fs::exists(tmp.dir / "tree" / "a" / "b"));
    EXPECT_FALSE(fs::exists(tmp.dir / "tree" / "c.txt"));
  }
  EXPECT_FALSE(platform::RemoveAll(root));
  EXPECT_FALSE(fs::exists(tmp.dir / "tree"));
  EXPECT_FALSE(platform::RemoveAll(root));  // gone already: no error
}

TEST(Checksum, KnownDigests) {
  TempDir tmp("checksum");
  struct Case {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", kSha256Empty},
      {"abc", kSha256Abc},
      // Several read chunks.
      {std::string(1'000'000, 'a'), kSha256MillionA},
  };
  for (const Case& c : cases) {
    WriteText(tmp.Path("f"), c.content);
    Result<std::string> sum = Checksum(tmp.Path("f"));
    ASSERT_FALSE(sum.err) << sum.err.text;
    EXPECT_EQ(sum.value(), c.digest);
  }
  Result<std::string> missing = Checksum(tmp.Path("missing"));
  EXPECT_TRUE(platform::IsNotExist(missing.err)) << missing.err.text;
  EXPECT_EQ(missing.partial(), "");
}

TEST(CopyFile, CopiesAndReportsErrors) {
  TempDir tmp("copy");
  const std::string content = std::string(100'000, 'x') + "end";
  WriteText(tmp.Path("src"), content);
  WriteText(tmp.Path("dst"), std::string(200'000, 'o'));  // longer: must be truncated
  ASSERT_FALSE(CopyFile(tmp.Path("src"), tmp.Path("dst")));
  EXPECT_EQ(ReadText(tmp.dir / "dst"), content);

  Error missing = CopyFile(tmp.Path("nope"), tmp.Path("dst2"));
  EXPECT_TRUE(platform::IsNotExist(missing));
  EXPECT_FALSE(fs::exists(tmp.dir / "dst2"));

  Lock lock(tmp.Path("dst"));
  Error locked = CopyFile(tmp.Path("src"), tmp.Path("dst"));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked.code, static_cast<uint32_t>(ERROR_SHARING_VIOLATION)) << locked.text;
  EXPECT_EQ(locked.text.rfind("open " + tmp.Path("dst") + ": ", 0), 0u) << locked.text;
}

class UnzipTest : public ::testing::Test {
 protected:
  TempDir tmp{"unzip"};
  std::string archive = tmp.Path("a.zip");
  std::string dest = tmp.Path("out");

  Result<std::vector<std::string>> Extract(const std::vector<ZipItem>& items) {
    WriteText(archive, BuildZip(items));
    fs::create_directories(dest);
    return Unzip(archive, dest);
  }
};

TEST_F(UnzipTest, FilesFoldersAndModes) {
  Result<std::vector<std::string>> r = Extract({
      {.name = "top.txt", .data = "top"},
      {.name = "deep/er/file.bin", .data = "deep"},  // no folder entries of its own
      {.name = "made/", .data = "", .method = 0, .external = 0040755u << 16},
      {.name = "made/", .data = "", .method = 0},     // an existing folder is fine
      {.name = "ro.txt", .data = "ro", .external = 0100444u << 16},
      {.name = "dos-ro.txt", .data = "d", .host = 0, .external = 0x01},
      {.name = "other-host.txt", .data = "o", .host = 10, .external = 0},
      {.name = "rw.txt", .data = "rw", .host = 0, .external = 0x20},
  });
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.value().size(), 8u);
  EXPECT_EQ(r.value()[1], dest + "\\deep\\er\\file.bin");
  EXPECT_EQ(ReadText(tmp.dir / "out" / "deep" / "er" / "file.bin"), "deep");
  EXPECT_TRUE(fs::is_directory(tmp.dir / "out" / "made"));
  EXPECT_TRUE(IsReadOnly(dest + "\\ro.txt"));
  EXPECT_EQ(ReadText(tmp.dir / "out" / "ro.txt"), "ro");
  EXPECT_TRUE(IsReadOnly(dest + "\\dos-ro.txt"));
  EXPECT_TRUE(IsReadOnly(dest + "\\other-host.txt"));
  EXPECT_FALSE(IsReadOnly(dest + "\\rw.txt"));
  EXPECT_FALSE(IsReadOnly(dest + "\\top.txt"));
}

TEST_F(UnzipTest, EscapesStopWithEarlierEntriesKept) {
  // The path each error names, written out: the folder holding "out", or
  // a name below "out" that is refused for its form.
  const std::string parent = tmp.Path();
  const std::pair<std::string, std::string> cases[] = {
      {"../x", parent + "\\x"},         {"..\\x", parent + "\\x"},
      {"/abs", dest + "\\abs"},         {"C:/drive", dest + "\\C:\\drive"},
      {"C:drive", dest + "\\C:drive"},  {"./", dest},
  };
  for (const auto& [bad, named] : cases) {
    Ignore(platform::RemoveAll(dest), "a fresh destination for the row");
    Result<std::vector<std::string>> r =
        Extract({{.name = "before.txt", .data = "b"}, {.name = bad, .data = "evil"},
                 {.name = "after.txt", .data = "a"}});
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err.text, named + " is an illegal filepath");
    EXPECT_EQ(r.partial(), std::vector<std::string>{dest + "\\before.txt"});
    EXPECT_EQ(ReadText(tmp.dir / "out" / "before.txt"), "b");
    EXPECT_FALSE(fs::exists(tmp.dir / "x"));
    EXPECT_FALSE(fs::exists(tmp.dir / "out" / "after.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.dir), fs::directory_iterator()), 2)
        << "nothing but a.zip and out";
  }
}

TEST_F(UnzipTest, DamagedEntriesKeepWhatArrived) {
  Result<std::vector<std::string>> r =
      Extract({{.name = "good.txt", .data = "good"},
               {.name = "bad.txt", .data = "payload", .method = 0, .crc = 42}});
  EXPECT_EQ(r.err.text, zip::kErrChecksum);
  EXPECT_EQ(r.value().size(), 2u);
  EXPECT_EQ(ReadText(tmp.dir / "out" / "bad.txt"), "payload");

  r = Extract({{.name = "m.txt", .data = "x", .method = 14}});
  EXPECT_EQ(r.err.text, zip::kErrAlgorithm);

  WriteText(archive, "not a zip at all");
  r = Unzip(archive, dest);
  EXPECT_EQ(r.err.text, zip::kErrFormat);
  EXPECT_TRUE(r.partial().empty());

  r = Unzip(tmp.Path("missing.zip"), dest);
  EXPECT_TRUE(platform::IsNotExist(r.err));
}

TEST_F(UnzipTest, DeclaredSizesBeyondTheFreeSpaceWriteNothing) {
  // The sizes are only declared: the entries themselves are a few bytes,
  // so the refusal must come before anything is read or written. The real
  // free space of the volume the test runs on is far below 2^62 bytes.
  Result<uint64_t> free = platform::FreeSpace(tmp.Path());
  ASSERT_FALSE(free.err) << free.err.text;
  ASSERT_LT(free.value(), uint64_t{1} << 62);
  const int64_t huge = int64_t{1} << 62;
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    const char* needed;
  } cases[] = {
      {"one large entry",
       {{.name = "before.txt", .data = "b"}, {.name = "big.bin", .data = "x", .uncompressedSize = huge}},
       "4611686018427387905"},
      {"a sum that would wrap",
       {{.name = "a", .data = "a", .uncompressedSize = INT64_MAX},
        {.name = "b", .data = "b", .uncompressedSize = INT64_MAX},
        {.name = "c", .data = "c", .uncompressedSize = 2}},
       "18446744073709551615"},
  };
  for (const Case& c : cases) {
    Ignore(platform::RemoveAll(dest), "a fresh destination for the row");
    WriteText(archive, BuildZip(c.items, /*zip64=*/true));
    Result<std::vector<std::string>> r = Unzip(archive, dest);
    ASSERT_TRUE(r.err) << c.what;
    const std::string prefix = "espaço em disco insuficiente para extrair " + dest + ": " + c.needed +
                               " bytes necessários, ";
    EXPECT_EQ(r.err.text.rfind(prefix, 0), 0u) << c.what << ": " << r.err.text;
    EXPECT_EQ(r.err.text.substr(r.err.text.size() - 7), " livres") << r.err.text;
    EXPECT_TRUE(r.partial().empty()) << c.what;
    EXPECT_TRUE(fs::is_empty(tmp.dir / "out")) << c.what;
  }
}

// The archive is read through a window of a few hundred KiB and a file's
// folder is made only when it differs from the previous file's: entries
// that straddle the window, outgrow it, or come back to an earlier folder
// arrive whole all the same.
TEST_F(UnzipTest, EntriesAcrossReadWindowsAndFolders) {
  std::mt19937 random(19);
  std::vector<ZipItem> items;
  const size_t sizes[] = {0, 1, 255 << 10, 256 << 10, (256 << 10) + 1, 700 << 10, 3, 1 << 20};
  const char* folders[] = {"a/", "b/c/", "a/", "", "b/", "b/c/", "a/", "d/"};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string data(sizes[i], '\0');
    for (char& c : data) c = static_cast<char>(random());
    items.push_back({.name = folders[i] + std::string("f") + std::to_string(i),
                     .data = data, .method = static_cast<uint16_t>(i % 2 ? 0 : 8)});
  }
  Result<std::vector<std::string>> r = Extract(items);
  ASSERT_FALSE(r.err) << r.err.text;
  for (const ZipItem& item : items) {
    EXPECT_EQ(ReadText(tmp.dir / "out" / fs::path(item.name)), item.data) << item.name;
  }
}

// What an extraction wrote, as the folder record takes it: each file's
// path below the destination, size and SHA-256 from the bytes that went to
// the disk, an entry naming a file again listed again, folders not at all.
TEST_F(UnzipTest, TellsEachFileItWrote) {
  const std::string million(1'000'000, 'a');  // several chunks of the copy
  WriteText(archive, BuildZip({{.name = "abc.txt", .data = "abc"},
                               {.name = "sub/", .data = "", .method = 0},
                               {.name = "sub/million.bin", .data = million},
                               {.name = "sub/stored.bin", .data = million, .method = 0},
                               {.name = "empty", .data = ""},
                               {.name = "abc.txt", .data = ""}}));
  Result<platform::File> file = platform::OpenForRead(archive);
  ASSERT_FALSE(file.err) << file.err.text;
  std::vector<ExtractedFile> written;
  Result<std::vector<std::string>> r = UnzipInto(file.value(), dest, dest, written);
  ASSERT_FALSE(r.err) << r.err.text;
  const std::vector<std::tuple<std::string, uint64_t, std::string>> want = {
      {"abc.txt", 3, kSha256Abc}, {"sub/million.bin", 1'000'000, kSha256MillionA},
      {"sub/stored.bin", 1'000'000, kSha256MillionA}, {"empty", 0, kSha256Empty}, {"abc.txt", 0, kSha256Empty}};
  std::vector<std::tuple<std::string, uint64_t, std::string>> got;
  for (const ExtractedFile& w : written) got.emplace_back(w.path, w.size, w.sha256);
  EXPECT_EQ(got, want);
}

// What the tests below put in place of the flush of one file (Wine's fsync
// neither fails on a healthy disk nor can be held part-way): the real flush,
// then it fails the file called `failing`, holds the one called `held` until
// the test lets it go, and notes every flush that succeeded, in order. The
// real flush keeps each one as slow as it is: an extraction that went on
// without waiting for its flushes would return while the last ones run.
struct FlushRecord {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;  // "flushed <name>", "returned"
  std::string failing;
  std::string held;
  bool holding = false;  // the held flush has begun and waits
  bool letGo = false;
  bool returned = false;  // the extraction has returned
};
FlushRecord* flushRecord = nullptr;

std::string BaseName(const std::string& p) { return p.substr(p.find_last_of('\\') + 1); }

Error RecordedFlush(platform::File& file) {
  if (Error err = platform::Sync(file)) return err;
  FlushRecord& record = *flushRecord;
  const std::string name = BaseName(file.name);
  std::unique_lock<std::mutex> held(record.lock);
  if (name == record.held) {
    record.holding = true;
    record.changed.notify_all();
    if (!record.changed.wait_for(held, std::chrono::seconds(20), [&] { return record.letGo; })) {
      return Fail("the test never let the held flush go");
    }
  }
  if (name == record.failing) return Fail("sync " + file.name + ": injected failure");
  record.events.push_back("flushed " + name);
  record.changed.notify_all();
  return {};
}

class FlushTest : public UnzipTest {
 protected:
  FlushRecord record;
  std::vector<ZipItem> items;

  void SetUp() override {
    // More files than the threads hold back before they begin and than the
    // backlog they wait in: some are flushed while the extraction goes on,
    // the rest once it has ended.
    for (size_t i = 0; i < kFlushBacklog + 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04zu.txt", i);
      items.push_back({.name = std::string("sub/") + name, .data = name});
    }
    flushRecord = &record;
    FlushFilesWith(RecordedFlush);
  }
  void TearDown() override {
    FlushFilesWith(nullptr);
    flushRecord = nullptr;
  }
};

TEST_F(FlushTest, AFailedFlushFailsTheExtractionAndLeavesNoFileOpen) {
  for (const char* failing : {"f0000.txt", "f0600.txt", "f1187.txt"}) {
    Ignore(platform::RemoveAll(dest), "a fresh destination for the row");
    {
      std::lock_guard<std::mutex> held(record.lock);
      record.failing = failing;
      record.events.clear();
    }
    Result<std::vector<std::string>> r = Extract(items);
    ASSERT_TRUE(r.err) << failing << " failed to flush, and the extraction did not fail";
    EXPECT_EQ(r.err.text, "sync " + dest + "\\sub\\" + failing + ": injected failure");
    // Every file is closed by the time it returns: the caller deletes the
    // folder next, which an open file would stop.
    EXPECT_FALSE(platform::RemoveAll(dest)) << failing;
    EXPECT_FALSE(fs::exists(tmp.dir / "out")) << failing;
  }
}

TEST_F(FlushTest, ReturnsOnlyOnceEveryFileIsFlushed) {
  record.held = "f1187.txt";  // the last file: every other one is flushed meanwhile
  Result<std::vector<std::string>> r;
  std::thread extraction([&] {
    r = Extract(items);
    std::lock_guard<std::mutex> held(record.lock);
    record.returned = true;
    record.events.push_back("returned");
    record.changed.notify_all();
  });
  bool returnedWhileHeld = false;
  {
    std::unique_lock<std::mutex> held(record.lock);
    const bool settled = record.changed.wait_for(held, std::chrono::seconds(20), [&] {
      return record.returned || (record.holding && record.events.size() == items.size() - 1);
    });
    returnedWhileHeld = record.returned;
    record.letGo = true;
    record.changed.notify_all();
    if (!settled) ADD_FAILURE() << "neither did the extraction return nor were the other files flushed";
  }
  extraction.join();
  EXPECT_FALSE(returnedWhileHeld) << "returned while the flush of f1187.txt was under way";
  ASSERT_FALSE(r.err) << r.err.text;
  ASSERT_EQ(record.events.size(), items.size() + 1);
  EXPECT_EQ(record.events.back(), "returned") << "a file was flushed after the extraction returned";
  EXPECT_EQ(record.events[items.size() - 1], "flushed f1187.txt");
  EXPECT_EQ(ReadText(tmp.dir / "out" / "sub" / "f1187.txt"), "f1187.txt");
}

TEST_F(UnzipTest, NonUtf8NamesGetReplacementCharacters) {
  Result<std::vector<std::string>> r = Extract({{.name = "caf\xe9.txt", .data = "latin-1"}});
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(ReadText(tmp.dir / "out" / fs::path(L"caf\uFFFD.txt")), "latin-1");
}


// ---- Extraction from a folder index ------------------------------------------

std::string Sha256Hex(std::string_view data) {
  platform::Sha256 sha;
  EXPECT_FALSE(platform::Sha256Begin(sha));
  EXPECT_FALSE(platform::Sha256Update(sha, data));
  Result<std::string> digest = platform::Sha256Finish(sha);
  EXPECT_FALSE(digest.err) << digest.err.text;
  return text::HexLower(digest.value());
}

zip::ReadAt ReadString(const std::string& bytes) {
  return [&bytes](uint64_t offset, char* buffer, size_t size) {
    const size_t n = offset >= bytes.size() ? 0 : std::min<size_t>(size, bytes.size() - offset);
    if (n) std::memcpy(buffer, bytes.data() + offset, n);
    return Result<size_t>::Ok(n);
  };
}

// The index of an archive as a publisher makes it: the directory's
// records, each entry's range and the SHA-256 of its content.
folderindex::Index IndexOf(const std::string& archive, const std::vector<ZipItem>& items) {
  const zip::ReadAt readAt = ReadString(archive);
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, archive.size());
  EXPECT_FALSE(entries.err) << entries.err.text;
  folderindex::Index index;
  index.archiveSize = archive.size();
  for (size_t i = 0; i < entries.value().size(); ++i) {
    const zip::Entry& entry = entries.value()[i];
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    EXPECT_FALSE(reader.err) << reader.err.text;
    index.entries.push_back({entry, reader.value().position + entry.compressedSize,
                             zip::ModeOf(entry).isDir ? "" : Sha256Hex(items[i].data)});
  }
  return index;
}

// A folder built from its index: two files copied from an installed
// folder (one under another name), the rest extracted from the entries'
// bytes, none of which is read from a copied entry's range.
struct IndexBuild {
  TempDir tmp{"index"};
  std::string dest = tmp.Path("out");
  const std::string beta = std::string(100'000, 'b');
  std::vector<ZipItem> items = {{.name = "a.txt", .data = "alpha"},
                                {.name = "sub/", .data = "", .method = 0},
                                {.name = "sub/b.bin", .data = beta},
                                {.name = "c.txt", .data = "gamma", .method = 0},
                                {.name = "empty", .data = ""}};
  std::string zipBytes = BuildZip(items);
  folderindex::Index index = IndexOf(zipBytes, items);
  std::vector<std::string> copyFrom = {tmp.Path("installed\\old-a.txt"), "", "",
                                       tmp.Path("installed\\c.txt"), ""};
  std::vector<ExtractedFile> written;

  IndexBuild() {
    WriteText(tmp.dir / "installed" / "old-a.txt", "alpha");
    WriteText(tmp.dir / "installed" / "c.txt", "gamma");
  }

  // Reads only the ranges of the entries that are not copied.
  Result<std::vector<std::string>> Build() {
    const zip::ReadAt whole = ReadString(zipBytes);
    const zip::ReadAt readAt = [&](uint64_t offset, char* buffer, size_t size) {
      for (size_t i = 0; i < index.entries.size(); ++i) {
        const zip::Entry& entry = index.entries[i].entry;
        if (copyFrom[i].empty() || offset < entry.localHeaderOffset ||
            offset >= index.entries[i].end) {
          continue;
        }
        return Result<size_t>::Failed(Fail("read of a copied entry: " + entry.name));
      }
      return whole(offset, buffer, size);
    };
    return UnzipIndexInto(index, copyFrom, readAt, dest, tmp.Path("staging"), written);
  }
};

TEST(IndexExtract, CopiesWhatIsInstalledAndExtractsTheRest) {
  IndexBuild t;
  Result<std::vector<std::string>> r = t.Build();
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.value().size(), 5u);
  EXPECT_EQ(r.value()[2], t.dest + "\\sub\\b.bin");
  EXPECT_EQ(ReadTree(t.tmp.dir / "staging"),
            (Tree{{"a.txt", "alpha"}, {"sub", "/"}, {"sub/b.bin", t.beta}, {"c.txt", "gamma"},
                  {"empty", ""}}));
  const std::vector<std::tuple<std::string, uint64_t, std::string>> want = {
      {"a.txt", 5, Sha256Hex("alpha")}, {"sub/b.bin", t.beta.size(), Sha256Hex(t.beta)},
      {"c.txt", 5, Sha256Hex("gamma")}, {"empty", 0, kSha256Empty}};
  std::vector<std::tuple<std::string, uint64_t, std::string>> got;
  for (const ExtractedFile& w : t.written) got.emplace_back(w.path, w.size, w.sha256);
  EXPECT_EQ(got, want);
}

// Whatever does not match the index stops the extraction at that file:
// a copy or an entry is never taken on its name alone.
TEST(IndexExtract, AFileThatIsNotTheIndexsStopsIt) {
  struct Case {
    const char* what;
    std::function<void(IndexBuild&)> fault;
    std::string error;  // the start of the error's text, after the folder
  };
  const std::vector<Case> cases = {
      {"an installed file changed since its record, the CRC-32 unknown",
       [](IndexBuild& t) {
         WriteText(t.tmp.dir / "installed" / "old-a.txt", "alphA");
         t.index.entries[0].entry.crc32 = 0;
       },
       "folder index: a.txt: the content does not match its SHA-256"},
      {"an installed file changed since its record",
       [](IndexBuild& t) { WriteText(t.tmp.dir / "installed" / "old-a.txt", "alphA"); },
       "installed\\old-a.txt is not the content its entry declares"},
      // Held to its size as it is copied, not only by its hash once it
      // is written.
      {"an installed file longer than its entry, the CRC-32 unknown",
       [](IndexBuild& t) {
         WriteText(t.tmp.dir / "installed" / "c.txt", "gamma!");
         t.index.entries[3].entry.crc32 = 0;
       },
       "installed\\c.txt is not the content its entry declares"},
      {"an installed file shorter than its entry, the CRC-32 unknown",
       [](IndexBuild& t) {
         WriteText(t.tmp.dir / "installed" / "c.txt", "gam");
         t.index.entries[3].entry.crc32 = 0;
       },
       "installed\\c.txt is not the content its entry declares"},
      {"an entry whose SHA-256 lies",
       [](IndexBuild& t) { t.index.entries[2].sha256 = Sha256Hex("not beta"); },
       "folder index: sub/b.bin: the content does not match its SHA-256"},
      {"an entry whose range is another's",
       [](IndexBuild& t) {
         const std::string sha = t.index.entries[2].sha256;
         const std::string name = t.index.entries[2].entry.name;
         t.index.entries[2] = t.index.entries[4];
         t.index.entries[2].entry.name = name;
         t.index.entries[2].sha256 = sha;
       },
       "folder index: sub/b.bin: the content does not match its SHA-256"},
      {"an entry that leaves the folder",
       [](IndexBuild& t) { t.index.entries[4].entry.name = "../empty"; },
       "is an illegal filepath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexBuild t;
    c.fault(t);
    Result<std::vector<std::string>> r = t.Build();
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.text.find(c.error), std::string::npos) << r.err.text;
  }
}

// The room the index declares is checked before anything is written, as
// an archive's is.
TEST(IndexExtract, DeclaredSizesBeyondTheFreeSpaceWriteNothing) {
  IndexBuild t;
  t.index.entries[3].entry.uncompressedSize = uint64_t{1} << 62;
  Result<std::vector<std::string>> r = t.Build();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text.rfind("espaço em disco insuficiente para extrair " + t.dest + ": ", 0), 0u)
      << r.err.text;
  EXPECT_EQ(ReadTree(t.tmp.dir / "staging"), Tree{});
}

}  // namespace
}  // namespace pelmoradin
