#include "program/utils/extract.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/path.h"
#include "core/text.h"
#include "core/zip.h"
#include "program/utils/faultstep.h"
#include "program/utils/flush.h"
#include "program/utils/hashthread.h"

namespace pelmoradin {

namespace {

// The hash of each file as it is written: a large one on a thread beside
// the extraction (hashthread.h), so that inflating the next bytes and
// hashing the last ones overlap; a small one on the extraction's own
// thread, where a hand-over between threads would cost more than the hash.
// One provider and one thread serve every file.
struct FileHash {
  platform::Sha256 sha;
  HashThread thread;
  bool beside = false;  // the file being written goes through `thread`
};

// Where one file's content comes from: the entry's compressed bytes in the
// archive, or (`copyFrom` not empty) an installed file that already holds
// it.
struct Source {
  const zip::ReadAt& readAt;
  const zip::Entry& entry;
  const std::string& copyFrom;
};

Error CopyDiffers(const std::string& installed) {
  return Fail(path::WindowsClean(installed) + " is not the content its entry declares");
}

// Writes one file entry to `fpath` and returns it still open, to be
// flushed (flush.h); the file keeps whatever arrived before an error.
// `madeFolder` is the folder the previous file went to: entries come sorted
// by folder, so most files need no look at theirs. The bytes written are
// hashed through `hash` (begun here) and counted in `size`.
Result<platform::File> ExtractFile(const Source& source, const std::string& fpath,
                                   uint32_t permissions, std::string& madeFolder, FileHash& hash,
                                   uint64_t& size) {
  using R = Result<platform::File>;
  const zip::Entry& entry = source.entry;
  const size_t cut = fpath.find_last_of('\\');
  if (cut != std::string::npos && cut > 0 && std::string_view(fpath).substr(0, cut) != madeFolder) {
    madeFolder.clear();
    if (Error err = platform::MkdirAll(fpath.substr(0, cut), platform::kDirMode)) {
      return R::Failed(err);
    }
    madeFolder = fpath.substr(0, cut);
  }
  Result<platform::File> out = platform::Create(fpath, permissions);
  if (out.err) return out;
  // One of the two is opened: the entry's data, or the installed file,
  // which nobody can change while it is copied.
  zip::EntryReader reader;
  platform::File installed;
  io::Reader read;
  if (source.copyFrom.empty()) {
    Result<zip::EntryReader> data = zip::OpenEntry(source.readAt, entry);
    if (data.err) return R::Failed(data.err);
    reader = std::move(data.value());
    read = [&reader](char* buffer, size_t n) { return zip::ReadEntry(reader, buffer, n); };
  } else {
    Result<platform::File> in = platform::OpenUnchanging(source.copyFrom);
    if (in.err) return R::Failed(in.err);
    installed = std::move(in.value());
    read = platform::ReadFrom(installed);
  }
  hash.beside = entry.uncompressedSize >= kHashBatch;
  if (Error err = hash.beside ? HashBegin(hash.thread) : platform::Sha256Begin(hash.sha)) {
    return R::Failed(err);
  }
  size = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  const io::Writer toDisk = platform::WriteTo(out.value());
  const io::Writer write = [&](std::string_view chunk) {
    // The entry's reader holds its data to the declared size and CRC-32
    // already; a copy is held to them here, so that it passes the checks
    // an extracted entry passes, and the room checked before is the room
    // used.
    if (chunk.size() > entry.uncompressedSize - size) return CopyDiffers(source.copyFrom);
    if (Error err = toDisk(chunk)) return err;
    size += chunk.size();
    if (!source.copyFrom.empty()) {
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
    }
    return hash.beside ? HashAdd(hash.thread, chunk) : platform::Sha256Update(hash.sha, chunk);
  };
  if (Error err = io::Copy(read, write)) return R::Failed(err);
  if (!source.copyFrom.empty() &&
      (size != entry.uncompressedSize || (entry.crc32 != 0 && crc != entry.crc32))) {
    return R::Failed(CopyDiffers(source.copyFrom));
  }
  return out;
}

// The entries an extraction goes through, in order: an archive's central
// directory, or a folder index with, for each entry, an installed file that
// holds its content ("" for none).
struct Entries {
  const std::vector<zip::Entry>* directory = nullptr;
  const folderindex::Index* index = nullptr;
  const std::vector<std::string>* copyFrom = nullptr;

  size_t Count() const { return directory ? directory->size() : index->entries.size(); }
  const zip::Entry& At(size_t i) const {
    return directory ? (*directory)[i] : index->entries[i].entry;
  }
};

// The sum of the sizes the archive declares for its files, saturated: no
// sum of lies can wrap round to a small number.
uint64_t DeclaredSize(const Entries& entries) {
  uint64_t total = 0;
  for (size_t i = 0; i < entries.Count(); ++i) {
    const zip::Entry& entry = entries.At(i);
    if (zip::ModeOf(entry).isDir) continue;
    total = entry.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressedSize;
  }
  return total;
}

// An archive is extracted only when the files it declares fit on the
// volume that receives them: a run that fills the disk half-way would fail
// all the same, after making the desktop's disk full for everyone else.
// (Each entry is still held to its declared size as it is read.)
Error CheckRoom(const Entries& entries, const std::string& destination,
                const std::string& staging) {
  const uint64_t needed = DeclaredSize(entries);
  // The folder is made first, as the first entry would make it, so that its
  // volume can be asked.
  if (Error err = platform::MkdirAll(staging, platform::kDirMode)) return err;
  Result<uint64_t> free = platform::FreeSpace(staging);
  if (free.err) return free.err;
  if (needed <= free.value()) return {};
  return Fail("espaço em disco insuficiente para extrair " + path::WindowsClean(destination) + ": " +
              std::to_string(needed) + " bytes necessários, " + std::to_string(free.value()) +
              " livres");
}

// The archive as the extraction reads it: entries in order, most of them
// small, each read as its local header, its name and its data. One read of
// a window of the archive serves many of them, where three reads an entry
// would each cost a round trip to the wineserver under Wine. Reads as long
// as the window go straight to the file.
constexpr size_t kReadWindow = 256 * 1024;

struct ArchiveWindow {
  platform::File& file;
  std::string bytes;
  uint64_t start = 0;

  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) {
    if (offset < start || offset - start >= bytes.size()) {
      if (size >= kReadWindow) return platform::ReadAt(file, offset, buffer, size);
      bytes.resize(kReadWindow);
      Result<size_t> got = platform::ReadAt(file, offset, bytes.data(), bytes.size());
      bytes.resize(got.err ? 0 : got.value());
      if (got.err || bytes.empty()) return got;
      start = offset;
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - (offset - start)));
    std::memcpy(buffer, bytes.data() + (offset - start), k);
    return Result<size_t>::Ok(k);
  }
};

// The extraction itself, of an archive's directory or of an index. With
// an index each file's SHA-256 must be the one it gives.
Result<std::vector<std::string>> Extract(const Entries& entries, const zip::ReadAt& readAt,
                                         const std::string& destination,
                                         const std::string& staging,
                                         std::vector<ExtractedFile>& written) {
  using R = Result<std::vector<std::string>>;
  if (Error err = CheckRoom(entries, destination, staging)) return R::Failed(err);

  // An accepted path starts with the destination and a backslash; the same
  // rest under the staging folder is where the entry is written.
  const size_t prefix = path::WindowsClean(destination).size() + 1;
  const std::string stagingPrefix = path::WindowsClean(staging) + "\\";
  std::vector<std::string> filenames;
  // Every file is on the disk before the folder holding it is renamed into
  // place; the flushes run beside the extraction. Any early return below
  // closes the files still waiting unflushed.
  FlushQueue flushes;
  StartFlushing(flushes);
  std::string madeFolder;
  FileHash hash;
  const std::string none;
  for (size_t i = 0; i < entries.Count(); ++i) {
    const zip::Entry& entry = entries.At(i);
    Result<std::string> fpath = zip::ExtractionPath(destination, entry.name);
    if (fpath.err) return R::Partial(std::move(filenames), fpath.err);
    filenames.push_back(fpath.value());
    const std::string inStaging = stagingPrefix + fpath.value().substr(prefix);
    const zip::Mode mode = zip::ModeOf(entry);
    if (mode.isDir) {
      // An existing folder is fine; any other failure shows at the files.
      Ignore(platform::MkdirAll(inStaging, platform::kDirMode),
             "an existing folder is fine; other failures show at the files");
      continue;
    }
    const Source source{readAt, entry, entries.copyFrom ? (*entries.copyFrom)[i] : none};
    uint64_t fileSize = 0;
    Result<platform::File> out =
        ExtractFile(source, inStaging, mode.permissions, madeFolder, hash, fileSize);
    if (out.err) return R::Partial(std::move(filenames), out.err);
    Result<std::string> digest =
        hash.beside ? HashFinish(hash.thread) : platform::Sha256Finish(hash.sha);
    if (digest.err) return R::Partial(std::move(filenames), digest.err);
    std::string sha256 = text::HexLower(digest.value());
    // An index vouches for each file by its hash: a file that is not what
    // it names (a lying entry, an installed file changed since its record)
    // stops the extraction before another byte is written.
    if (entries.index && sha256 != entries.index->entries[i].sha256) {
      return R::Partial(std::move(filenames),
                        Fail("folder index: " + entry.name +
                             ": the content does not match its SHA-256"));
    }
    std::string below = fpath.value().substr(prefix);
    std::replace(below.begin(), below.end(), '\\', '/');
    written.push_back({std::move(below), fileSize, std::move(sha256)});
    if (Error err = QueueFlush(flushes, std::move(out.value()))) {
      return R::Partial(std::move(filenames), err);
    }
    FaultStep("extract");
  }
  if (Error err = FinishFlushing(flushes)) return R::Partial(std::move(filenames), err);
  return R::Ok(std::move(filenames));
}

}  // namespace

Result<std::vector<std::string>> Unzip(const std::string& src, const std::string& destination) {
  return UnzipInto(src, destination, destination);
}

Result<std::vector<std::string>> UnzipInto(const std::string& src, const std::string& destination,
                                           const std::string& staging) {
  Result<platform::File> archive = platform::OpenForRead(src);
  if (archive.err) return Result<std::vector<std::string>>::Failed(archive.err);
  return UnzipInto(archive.value(), destination, staging);
}

Result<std::vector<std::string>> UnzipInto(platform::File& file, const std::string& destination,
                                           const std::string& staging) {
  std::vector<ExtractedFile> written;
  return UnzipInto(file, destination, staging, written);
}

Result<std::vector<std::string>> UnzipInto(platform::File& file, const std::string& destination,
                                           const std::string& staging,
                                           std::vector<ExtractedFile>& written) {
  using R = Result<std::vector<std::string>>;
  Result<uint64_t> size = platform::FileSize(file);
  if (size.err) return R::Failed(size.err);
  ArchiveWindow window{file, {}, 0};
  const zip::ReadAt readAt = [&window](uint64_t offset, char* buffer, size_t n) {
    return window.ReadAt(offset, buffer, n);
  };
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, size.value());
  if (entries.err) return R::Failed(entries.err);
  return Extract(Entries{&entries.value(), nullptr, nullptr}, readAt, destination, staging,
                 written);
}

Result<std::vector<std::string>> UnzipIndexInto(const folderindex::Index& index,
                                                const std::vector<std::string>& copyFrom,
                                                const zip::ReadAt& readAt,
                                                const std::string& destination,
                                                const std::string& staging,
                                                std::vector<ExtractedFile>& written) {
  using R = Result<std::vector<std::string>>;
  if (copyFrom.size() != index.entries.size()) {
    return R::Failed(Fail("folder index: a source for every entry"));
  }
  return Extract(Entries{nullptr, &index, &copyFrom}, readAt, destination, staging, written);
}

}  // namespace pelmoradin
