#include "lib/itemindex.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/blockindex.h"
#include "core/folderindex.h"
#include "core/io.h"
#include "core/text.h"
#include "core/zip.h"
#include "lib/files.h"

namespace pelmoradin::release {
namespace {

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// What an index file of one block costs: the weak checksum and the strong hash.
constexpr uint64_t kBlockBytes = 4 + 16;
// The fixed part of a block index: the header line, size, block size, count.
constexpr uint64_t kBlockIndexHead = 20 + 8 + 4 + 4;
// The least one entry line of a folder index costs besides its name: the
// word "entry", nine numbers of at least one digit, the CRC's 8 digits and
// the 64 of the hash, the blanks between them and the LF.
constexpr uint64_t kLeastEntryLine = 5 + 9 + 8 + 64 + 12;

Result<size_t> ReadFull(int fd, char* buffer, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<size_t>::Failed(SystemError("read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return Result<size_t>::Ok(got);
}

Result<uint64_t> SizeOf(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Result<uint64_t>::Failed(SystemError("stat", path));
  return Result<uint64_t>::Ok(static_cast<uint64_t>(st.st_size));
}

Result<ItemIndex> Refused(std::string why) {
  return Result<ItemIndex>::Ok(ItemIndex{"", std::move(why)});
}

std::string TooLarge(uint64_t bytes) {
  return "its index would be " + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(blockindex::kMaxIndexBytes) + " a launcher takes";
}

// The block index: the file cut into blocks of BlockSizeFor(size), each
// read once into one buffer of that size and summed.
Result<ItemIndex> BlockIndex(int fd, const std::string& path, uint64_t size) {
  using R = Result<ItemIndex>;
  if (size == 0) return Refused("it is empty");
  blockindex::Index index;
  index.size = size;
  index.blockSize = blockindex::BlockSizeFor(size);
  const uint64_t count = (size + index.blockSize - 1) / index.blockSize;
  if (kBlockIndexHead + count * kBlockBytes > blockindex::kMaxIndexBytes) {
    return Refused(TooLarge(kBlockIndexHead + count * kBlockBytes));
  }
  index.blocks.reserve(static_cast<size_t>(count));
  std::vector<char> buffer(index.blockSize);
  uint64_t read = 0;
  for (;;) {
    Result<size_t> n = ReadFull(fd, buffer.data(), buffer.size(), path);
    if (n.err) return R::Failed(n.err);
    if (n.value() == 0) break;
    read += n.value();
    const std::string_view block(buffer.data(), n.value());
    blockindex::Block one;
    one.weak = blockindex::Weak(block);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(block.data(), block.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      return R::Failed(Fail("sha256: cannot hash a block of " + path));
    }
    std::copy(digest, digest + one.strong.size(), one.strong.begin());
    index.blocks.push_back(one);
    if (n.value() < buffer.size()) break;
  }
  // A file that grew or shrank while it was read is not the item that was hashed.
  if (read != size || index.blocks.size() != count) return R::Failed(Fail(path + ": changed while it was read"));
  std::string file = blockindex::Encode(index);
  if (file.size() > blockindex::kMaxIndexBytes) return Refused(TooLarge(file.size()));
  return R::Ok(ItemIndex{std::move(file), ""});
}

// The SHA-256 of an entry's content, streamed out of the archive (its size
// and CRC-32 checked at its end, as the launcher checks them).
Result<std::string> EntryHash(zip::EntryReader& reader, const std::string& path) {
  Digest ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Result<std::string>::Failed(Fail("sha256: cannot start a digest"));
  }
  std::vector<char> buffer(io::kChunk);
  for (;;) {
    Result<size_t> n = zip::ReadEntry(reader, buffer.data(), buffer.size());
    if (n.err) return Result<std::string>::Failed(Fail(path + ": " + reader.entry.name + ": " + n.err.text));
    if (n.value() == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), n.value());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return Result<std::string>::Ok(
      text::HexLower(std::string_view(reinterpret_cast<const char*>(digest), length)));
}

// The folder index: the zip's central directory, and for each entry where
// its data ends (its local header read, as the launcher reads it) and the
// SHA-256 of its content; a folder entry (a name ending in '/') has none.
Result<ItemIndex> FolderIndex(int fd, const std::string& path, uint64_t size) {
  using R = Result<ItemIndex>;
  const zip::ReadAt readAt = [fd](uint64_t offset, char* buffer, size_t want) {
    size_t got = 0;
    while (got < want) {
      const ssize_t n = pread(fd, buffer + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Result<size_t>::Failed(Fail("read failed"));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return Result<size_t>::Ok(got);
  };
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, size);
  if (entries.err) return R::Failed(Fail(path + ": " + entries.err.text));
  // Refused before anything is hashed when the count or the names alone
  // break the format's bounds.
  if (entries.value().size() > folderindex::kMaxEntries) {
    return Refused("its archive has " + std::to_string(entries.value().size()) + " entries, more than the " +
                   std::to_string(folderindex::kMaxEntries) + " an index lists");
  }
  uint64_t least = 0;
  for (const zip::Entry& entry : entries.value()) least += kLeastEntryLine + entry.name.size();
  if (least > blockindex::kMaxIndexBytes) return Refused(TooLarge(least));
  folderindex::Index index;
  index.archiveSize = size;
  for (const zip::Entry& entry : entries.value()) {
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    if (reader.err) return R::Failed(Fail(path + ": " + entry.name + ": " + reader.err.text));
    folderindex::Entry listed;
    listed.entry = entry;
    // OpenEntry has read the local header: the data starts here.
    listed.end = reader.value().position + entry.compressedSize;
    if (entry.name.empty() || entry.name.back() != '/') {
      Result<std::string> hash = EntryHash(reader.value(), path);
      if (hash.err) return R::Failed(hash.err);
      listed.sha256 = std::move(hash.value());
    }
    index.entries.push_back(std::move(listed));
  }
  Result<std::string> file = folderindex::Encode(index);
  if (file.err) return Refused(file.err.text);
  if (file.value().size() > blockindex::kMaxIndexBytes) return Refused(TooLarge(file.value().size()));
  return R::Ok(ItemIndex{std::move(file.value()), ""});
}

}  // namespace

Result<ItemIndex> MakeItemIndex(int fd, const std::string& path, bool folder) {
  Result<uint64_t> size = SizeOf(fd, path);
  if (size.err) return Result<ItemIndex>::Failed(size.err);
  if (lseek(fd, 0, SEEK_SET) != 0) return Result<ItemIndex>::Failed(SystemError("seek", path));
  return folder ? FolderIndex(fd, path, size.value()) : BlockIndex(fd, path, size.value());
}

}  // namespace pelmoradin::release
