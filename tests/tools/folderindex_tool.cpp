// Writes the folder index of a zip archive, as a publisher publishes it
// beside the archive, through the core's own encoder, so that the tests
// can serve one for an archive the release tool built:
//   folderindex_tool.exe ARCHIVE INDEX
// Exits with 0 once INDEX is written, 1 (and "error: TEXT") otherwise.
#include <string>

#include "core/folderindex.h"
#include "core/text.h"
#include "core/zip.h"
#include "platform/platform.h"

namespace {

using namespace pelmoradin;

// The SHA-256 of an entry's content, as its reader gives it (its size and
// CRC-32 checked on the way).
Result<std::string> ContentSha256(const zip::ReadAt& readAt, const zip::Entry& entry) {
  using R = Result<std::string>;
  Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
  if (reader.err) return R::Failed(reader.err);
  platform::Sha256 sha;
  if (Error err = platform::Sha256Begin(sha)) return R::Failed(err);
  const io::Reader read = [&reader](char* buffer, size_t n) {
    return zip::ReadEntry(reader.value(), buffer, n);
  };
  const io::Writer hash = [&sha](std::string_view chunk) {
    return platform::Sha256Update(sha, chunk);
  };
  if (Error err = io::Copy(read, hash)) return R::Failed(err);
  Result<std::string> digest = platform::Sha256Finish(sha);
  if (digest.err) return digest;
  return R::Ok(text::HexLower(digest.value()));
}

Result<std::string> IndexOf(const std::string& archivePath) {
  using R = Result<std::string>;
  Result<platform::File> archive = platform::OpenForRead(archivePath);
  if (archive.err) return R::Failed(archive.err);
  Result<uint64_t> size = platform::FileSize(archive.value());
  if (size.err) return R::Failed(size.err);
  const zip::ReadAt readAt = [&archive](uint64_t offset, char* buffer, size_t n) {
    return platform::ReadAt(archive.value(), offset, buffer, n);
  };
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, size.value());
  if (entries.err) return R::Failed(entries.err);
  folderindex::Index index;
  index.archiveSize = size.value();
  for (const zip::Entry& entry : entries.value()) {
    // The entry's data begins after its local header, whose name and
    // extra field the reader has just read.
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    if (reader.err) return R::Failed(reader.err);
    folderindex::Entry indexed{entry, reader.value().position + entry.compressedSize, ""};
    if (!zip::ModeOf(entry).isDir) {
      Result<std::string> sha = ContentSha256(readAt, entry);
      if (sha.err) return R::Failed(sha.err);
      indexed.sha256 = sha.value();
    }
    index.entries.push_back(std::move(indexed));
  }
  return folderindex::Encode(index);
}

}  // namespace

int wmain(int, wchar_t**) {
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 3) {
    platform::WriteStderr("usage: folderindex_tool ARCHIVE INDEX\n");
    return 2;
  }
  Result<std::string> text = IndexOf(args[1]);
  Error err = text.err;
  if (!err) {
    Result<platform::File> out = platform::Create(args[2], platform::kFileMode);
    err = out.err;
    if (!err) err = platform::Write(out.value(), text.value()).err;
    if (!err) err = platform::Close(out.value());
  }
  if (err) {
    platform::WriteStdout("error: " + err.text + "\n");
    return 1;
  }
  return 0;
}
