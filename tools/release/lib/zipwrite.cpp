#include "lib/zipwrite.h"

#include <zlib.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io.h"
#include "core/ntfscase.h"
#include "lib/files.h"
#include "core/utf8.h"
#include "core/zip.h"

namespace pelmoradin::release {
namespace {

// Record signatures and fixed field values (APPNOTE.TXT 4.3, 4.4).
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kMadeBy = 20;          // host 0 (MS-DOS) in the high byte, version 2.0
constexpr uint16_t kVersionNeeded = 20;   // deflate
constexpr uint16_t kFlagUtf8 = 0x0800;    // names are UTF-8
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kDosTime = 0;          // 00:00:00
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint32_t kDosDirectory = 0x10;
constexpr int kLevel = 6;
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr size_t kMaxEntries = 0xffff;
constexpr size_t kLocalCsizeOffset = 14;  // crc-32, then compressed size, from the header start
constexpr size_t kChunk = io::kChunk;

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

struct Written {
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // of the local header
};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

// Streams one file into the archive as a deflated entry, counting its CRC-32
// and sizes on the way; the caller patches them into the local header.
Error DeflateInto(FILE* out, const ZipMember& member, Written& w) {
  const std::string& source = member.source;
  Result<UniqueFd> opened = OpenListed(source, Listed{false, member.id});
  if (opened.err) return opened.err;
  FilePtr in(fdopen(opened.value().fd, "rb"));
  if (!in) return SystemError("open", source);
  opened.value().fd = -1;  // the FILE closes it now
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("zlib: deflateInit2 failed");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  std::vector<unsigned char> input(kChunk), output(kChunk);
  uLong crc = crc32(0, nullptr, 0);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const size_t n = fread(input.data(), 1, input.size(), in.get());
    if (ferror(in.get())) return SystemError("read", source);
    if (n < input.size()) flush = Z_FINISH;
    crc = crc32(crc, input.data(), static_cast<uInt>(n));
    w.size += n;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fail("zlib: deflate failed");
      const size_t have = output.size() - z.avail_out;
      if (fwrite(output.data(), 1, have, out) != have) return Fail("zip: write failed");
      w.compressedSize += have;
    } while (z.avail_out == 0);
  }
  w.crc = static_cast<uint32_t>(crc);
  return Error{};
}

std::string LocalHeader(const std::string& name, uint16_t method, const Written& w) {
  std::string h;
  Put32(h, kLocalHeaderSig);
  Put16(h, kVersionNeeded);
  Put16(h, kFlagUtf8);
  Put16(h, method);
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, w.crc);
  Put32(h, static_cast<uint32_t>(w.compressedSize));
  Put32(h, static_cast<uint32_t>(w.size));
  Put16(h, static_cast<uint32_t>(name.size()));
  Put16(h, 0);  // extra field length
  h += name;
  return h;
}

std::string CentralHeader(const std::string& name, uint16_t method, const Written& w, bool dir) {
  std::string h;
  Put32(h, kCentralHeaderSig);
  Put16(h, kMadeBy);
  Put16(h, kVersionNeeded);
  Put16(h, kFlagUtf8);
  Put16(h, method);
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, w.crc);
  Put32(h, static_cast<uint32_t>(w.compressedSize));
  Put32(h, static_cast<uint32_t>(w.size));
  Put16(h, static_cast<uint32_t>(name.size()));
  Put16(h, 0);  // extra field length
  Put16(h, 0);  // comment length
  Put16(h, 0);  // disk number start
  Put16(h, 0);  // internal attributes
  Put32(h, dir ? kDosDirectory : 0);  // external attributes
  Put32(h, static_cast<uint32_t>(w.offset));
  h += name;
  return h;
}

// Lists the open folder `dirFd` (root/prefix) and, inside it, each sub-folder
// opened without following a link: what is listed is what lies below root.
Error Collect(int dirFd, const std::string& root, const std::string& prefix,
              std::vector<ZipMember>& members) {
  const std::string here = prefix.empty() ? root : root + "/" + prefix;
  Result<std::vector<std::string>> names = ListOpenFolder(dirFd, here);
  if (names.err) return names.err;
  for (const std::string& name : names.value()) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    const std::string full = root + "/" + rel;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SystemError("stat", full);
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (S_ISDIR(st.st_mode)) {
      members.push_back({rel + "/", "", id});
      Result<UniqueFd> sub = OpenAt(dirFd, name, true, full);
      if (sub.err) return sub.err;
      struct stat opened;
      if (fstat(sub.value().fd, &opened) != 0) return SystemError("stat", full);
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return Fail(full + ": changed while the release was read");
      }
      if (Error err = Collect(sub.value().fd, root, rel, members)) return err;
    } else if (S_ISREG(st.st_mode)) {
      members.push_back({rel, full, id});
    } else {
      return Fail(full + ": not a regular file or folder (links and special files cannot be published)");
    }
  }
  return Error{};
}

// NTFS compares names without regard to case, beyond ASCII too: two members
// whose names differ only in case ("Äpfel.txt", "äpfel.txt") would land on
// one file, the later overwriting.
Error CheckCaseClashes(const std::vector<ZipMember>& members) {
  std::set<std::string> seen;
  for (const ZipMember& m : members) {
    const std::string folded = ntfs::UpCaseName(m.name);
    if (!seen.insert(folded).second) {
      return Fail(m.name + ": another name differs from it only in letter case");
    }
  }
  return Error{};
}

}  // namespace

Error CheckMemberName(const std::string& name) {
  if (!ValidUtf8(name)) return Fail(name + ": the name is not valid UTF-8");
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos) {
      return Fail(name + ": the name holds a character that Windows refuses in file names");
    }
  }
  // The launcher's own rule for entries: contained, and no element that
  // Windows would rewrite (a trailing dot or blank, a device name).
  if (Error err = CheckEntryPath("folder", name)) return Fail(name + ": " + err.text);
  return Error{};
}

Error CheckEntryPath(const std::string& folderName, const std::string& name) {
  // A destination as a desktop has it: the folder under a home directory.
  if (zip::ExtractionPath("C:\\home\\" + folderName, name).err) {
    return Fail("Windows would not extract it inside its folder as named "
                "(empty or rooted, a colon, \"..\", a device name such as CON or NUL, or an element "
                "ending in a dot or a blank)");
  }
  return Error{};
}

Result<std::vector<ZipMember>> CollectMembers(const std::string& folder, const Listed* listed) {
  using R = Result<std::vector<ZipMember>>;
  UniqueFd root;
  if (listed) {
    Result<UniqueFd> opened = OpenListed(folder, *listed);
    if (opened.err) return R::Failed(opened.err);
    root = std::move(opened.value());
  } else {
    root = UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return R::Failed(SystemError("open folder", folder));
  }
  std::vector<ZipMember> members;
  if (Error err = Collect(root.fd, folder, "", members)) {
    return Result<std::vector<ZipMember>>::Failed(err);
  }
  std::sort(members.begin(), members.end(),
            [](const ZipMember& a, const ZipMember& b) { return a.name < b.name; });
  for (const ZipMember& m : members) {
    if (Error err = CheckMemberName(m.name)) {
      return Result<std::vector<ZipMember>>::Failed(Fail(folder + ": " + err.text));
    }
  }
  if (Error err = CheckCaseClashes(members)) {
    return Result<std::vector<ZipMember>>::Failed(Fail(folder + ": " + err.text));
  }
  return Result<std::vector<ZipMember>>::Ok(std::move(members));
}

Error WriteZip(const std::vector<ZipMember>& members, const std::string& zipPath) {
  if (members.size() > kMaxEntries) {
    return Fail(zipPath + ": more than 65,535 entries (ZIP64 is not written)");
  }
  int fd = -1;
  if (Error err = CreateWorldReadable(zipPath, fd)) return err;
  FilePtr out(fdopen(fd, "wb"));
  if (!out) {
    close(fd);
    return SystemError("create", zipPath);
  }
  std::string central;
  uint64_t offset = 0;
  for (const ZipMember& m : members) {
    const bool dir = m.source.empty();
    const uint16_t method = dir ? kMethodStored : kMethodDeflate;
    Written w;
    w.offset = offset;
    std::string header = LocalHeader(m.name, method, w);
    if (fwrite(header.data(), 1, header.size(), out.get()) != header.size()) {
      return SystemError("write", zipPath);
    }
    if (!dir) {
      if (Error err = DeflateInto(out.get(), m, w)) return err;
      if (w.size > kMax32 || w.compressedSize > kMax32) {
        return Fail(m.source + ": larger than 4 GiB (ZIP64 is not written)");
      }
      // Now that they are known: CRC-32 and both sizes, in place.
      std::string sizes;
      Put32(sizes, w.crc);
      Put32(sizes, static_cast<uint32_t>(w.compressedSize));
      Put32(sizes, static_cast<uint32_t>(w.size));
      if (fseeko(out.get(), static_cast<off_t>(offset + kLocalCsizeOffset), SEEK_SET) != 0 ||
          fwrite(sizes.data(), 1, sizes.size(), out.get()) != sizes.size() ||
          fseeko(out.get(), 0, SEEK_END) != 0) {
        return SystemError("write", zipPath);
      }
    }
    offset += header.size() + w.compressedSize;
    if (offset > kMax32) return Fail(zipPath + ": larger than 4 GiB (ZIP64 is not written)");
    central += CentralHeader(m.name, method, w, dir);
  }
  std::string end;
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the central directory
  Put16(end, static_cast<uint32_t>(members.size()));
  Put16(end, static_cast<uint32_t>(members.size()));
  Put32(end, static_cast<uint32_t>(central.size()));
  Put32(end, static_cast<uint32_t>(offset));
  Put16(end, 0);  // comment length
  if (offset + central.size() > kMax32) {
    return Fail(zipPath + ": larger than 4 GiB (ZIP64 is not written)");
  }
  if (fwrite(central.data(), 1, central.size(), out.get()) != central.size() ||
      fwrite(end.data(), 1, end.size(), out.get()) != end.size()) {
    return SystemError("write", zipPath);
  }
  FILE* f = out.release();
  if (fclose(f) != 0) return SystemError("write", zipPath);
  return Error{};
}

}  // namespace pelmoradin::release
