// Only OS-independent code: the zip container on top of zlib.
#include "core/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/io.h"
#include "core/path.h"

namespace pelmoradin::zip {
namespace {

// Record signatures and fixed sizes (APPNOTE.TXT 4.3).
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

// Little-endian fields read one after the other from a byte run.
struct Fields {
  const unsigned char* p;
  size_t left;

  explicit Fields(const char* data, size_t size)
      : p(reinterpret_cast<const unsigned char*>(data)), left(size) {}
  uint16_t U16() {
    const uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    Skip(2);
    return v;
  }
  uint32_t U32() {
    const uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                       (uint32_t{p[3]} << 24);
    Skip(4);
    return v;
  }
  uint64_t U64() {
    const uint64_t lo = U32();
    const uint64_t hi = U32();
    return lo | (hi << 32);
  }
  void Skip(size_t n) {
    p += n;
    left -= n;
  }
};

Error Format() { return Fail(kErrFormat); }

// Reads exactly `size` bytes at `offset`; a short read is a format error,
// since every caller has already checked the offsets against the file size.
Error ReadFull(const ReadAt& readAt, uint64_t offset, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    Result<size_t> n = readAt(offset + done, buffer + done, size - done);
    if (n.err) return n.err;
    if (n.value() == 0) return Format();
    done += n.value();
  }
  return {};
}

struct DirectoryEnd {
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t endOffset = 0;  // where the end record (or its ZIP64 form) starts
  bool zip64 = false;
};

// The end-of-central-directory record: searched backwards in the last 1 KiB,
// then in the last 65 KiB (the comment may be up to 64 KiB long). A record
// whose comment would run past the end of the file is not taken.
Result<DirectoryEnd> FindDirectoryEnd(const ReadAt& readAt, uint64_t size) {
  using R = Result<DirectoryEnd>;
  std::vector<char> block;
  uint64_t found = UINT64_MAX;
  for (uint64_t want : {uint64_t{1024}, uint64_t{65 * 1024}}) {
    const uint64_t len = std::min(want, size);
    block.resize(len);
    if (Error err = ReadFull(readAt, size - len, block.data(), len)) return R::Failed(err);
    for (size_t i = len >= kEndLen ? len - kEndLen + 1 : 0; i-- > 0;) {
      Fields f(block.data() + i, kEndLen);
      if (f.U32() != kEndSig) continue;
      Fields c(block.data() + i + kEndLen - 2, 2);
      const uint16_t commentLen = c.U16();
      if (i + kEndLen + commentLen <= len) found = size - len + i;
      break;
    }
    if (found != UINT64_MAX || len == size) break;
  }
  if (found == UINT64_MAX) return R::Failed(Format());

  char rec[kEndLen];
  if (Error err = ReadFull(readAt, found, rec, kEndLen)) return R::Failed(err);
  Fields f(rec, kEndLen);
  f.Skip(4);                      // signature
  f.Skip(2);                      // number of this disk
  f.Skip(2);                      // disk where the directory starts
  f.Skip(2);                      // records on this disk
  DirectoryEnd end;
  end.records = f.U16();          // total records
  end.size = f.U32();             // size of the central directory
  end.offset = f.U32();           // offset of the central directory
  end.endOffset = found;

  // Saturated fields mean the real values are in the ZIP64 records.
  if (end.records == 0xffff || end.size == 0xffffffff || end.offset == 0xffffffff) {
    if (found >= kEnd64LocatorLen) {
      char loc[kEnd64LocatorLen];
      if (Error err = ReadFull(readAt, found - kEnd64LocatorLen, loc, kEnd64LocatorLen)) {
        return R::Failed(err);
      }
      Fields l(loc, kEnd64LocatorLen);
      const uint32_t sig = l.U32();
      const uint32_t disk = l.U32();            // disk with the ZIP64 end record
      const uint64_t end64Offset = l.U64();     // where that record is
      const uint32_t disks = l.U32();           // total number of disks
      if (sig == kEnd64LocatorSig && disk == 0 && disks == 1) {
        if (end64Offset > size || size - end64Offset < kEnd64Len) return R::Failed(Format());
        char rec64[kEnd64Len];
        if (Error err = ReadFull(readAt, end64Offset, rec64, kEnd64Len)) return R::Failed(err);
        Fields e(rec64, kEnd64Len);
        if (e.U32() != kEnd64Sig) return R::Failed(Format());
        e.Skip(8);                // size of this record
        e.Skip(2);                // version made by
        e.Skip(2);                // version needed
        e.Skip(4);                // number of this disk
        e.Skip(4);                // disk where the directory starts
        e.Skip(8);                // records on this disk
        end.records = e.U64();    // total records
        end.size = e.U64();       // size of the central directory
        end.offset = e.U64();     // offset of the central directory
        end.endOffset = end64Offset;
        end.zip64 = true;
      }
    }
  }
  if (end.offset > size || end.size > size || end.offset + end.size > end.endOffset) {
    return R::Failed(Format());
  }
  return R::Ok(end);
}

// A small read-ahead buffer over ReadAt for the sequential directory walk.
struct SequentialReader {
  const ReadAt& readAt;
  uint64_t position;
  uint64_t limit;
  std::vector<char> buffer;
  size_t start = 0;
  size_t end = 0;

  // Fills `out` with `n` bytes; false when the region ends first.
  Result<bool> Take(char* out, size_t n) {
    while (n > 0) {
      if (start == end) {
        const uint64_t left = limit - position;
        if (left == 0) return Result<bool>::Ok(false);
        buffer.resize(io::kChunk);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(io::kChunk, left));
        Result<size_t> got = readAt(position, buffer.data(), want);
        if (got.err) return Result<bool>::Failed(got.err);
        if (got.value() == 0) return Result<bool>::Ok(false);
        position += got.value();
        start = 0;
        end = got.value();
      }
      const size_t k = std::min(n, end - start);
      std::memcpy(out, buffer.data() + start, k);
      start += k;
      out += k;
      n -= k;
    }
    return Result<bool>::Ok(true);
  }
};

// One central-directory record. Returns false (no error) when the bytes
// there are not a record: the walk ends and the count decides.
Result<bool> ReadCentralHeader(SequentialReader& in, Entry& e) {
  char fixed[kCentralHeaderLen];
  Result<bool> got = in.Take(fixed, kCentralHeaderLen);
  if (got.err || !got.value()) return got;
  Fields f(fixed, kCentralHeaderLen);
  if (f.U32() != kCentralHeaderSig) return Result<bool>::Ok(false);
  e.creatorVersion = f.U16();   // version made by
  f.Skip(2);                    // version needed to extract
  e.flags = f.U16();            // general purpose flags
  e.method = f.U16();           // compression method
  f.Skip(2);                    // modification time
  f.Skip(2);                    // modification date
  e.crc32 = f.U32();            // CRC-32
  e.compressedSize = f.U32();   // compressed size
  e.uncompressedSize = f.U32(); // uncompressed size
  const uint16_t nameLen = f.U16();
  const uint16_t extraLen = f.U16();
  const uint16_t commentLen = f.U16();
  f.Skip(2);                    // disk number start
  f.Skip(2);                    // internal attributes
  e.externalAttributes = f.U32();
  e.localHeaderOffset = f.U32();

  std::string variable(size_t{nameLen} + extraLen + commentLen, '\0');
  got = in.Take(variable.data(), variable.size());
  if (got.err || !got.value()) return got;
  e.name = variable.substr(0, nameLen);

  bool needUncompressed = e.uncompressedSize == 0xffffffff;
  bool needCompressed = e.compressedSize == 0xffffffff;
  bool needOffset = e.localHeaderOffset == 0xffffffff;
  Fields extra(variable.data() + nameLen, extraLen);
  while (extra.left >= 4) {
    const uint16_t tag = extra.U16();
    const uint16_t len = extra.U16();
    if (extra.left < len) break;
    Fields field(reinterpret_cast<const char*>(extra.p), len);
    extra.Skip(len);
    if (tag != kZip64ExtraId) continue;
    // The ZIP64 field holds only the values that are saturated above, in
    // this order.
    if (needUncompressed) {
      if (field.left < 8) return Result<bool>::Failed(Format());
      e.uncompressedSize = field.U64();
      needUncompressed = false;
    }
    if (needCompressed) {
      if (field.left < 8) return Result<bool>::Failed(Format());
      e.compressedSize = field.U64();
      needCompressed = false;
    }
    if (needOffset) {
      if (field.left < 8) return Result<bool>::Failed(Format());
      e.localHeaderOffset = field.U64();
      needOffset = false;
    }
  }
  // An uncompressed size of exactly 2^32-1 is possible in a plain archive;
  // a saturated compressed size or offset without its ZIP64 value is not.
  if (needCompressed || needOffset) return Result<bool>::Failed(Format());
  return Result<bool>::Ok(true);
}

// Where one entry's bytes lie in the archive: [start, end), from its local
// header to the end of its compressed data (a data descriptor after it is
// not counted, which only makes the span shorter).
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t index = 0;  // in central-directory order
};

Error Overlap(const Entry& later, std::string_view earlier) {
  return Fail(std::string(kErrOverlapPrefix) + later.name + "\" overlaps " + std::string(earlier));
}

// The entry's span, read from its local header: the data starts after the
// header's own name and extra field, whose lengths may differ from the
// central record's. The whole span must end before the central directory
// starts (`directory`).
Result<Span> SpanOf(const ReadAt& readAt, const Entry& e, size_t index, uint64_t directory,
                    uint64_t size) {
  using R = Result<Span>;
  if (e.localHeaderOffset > size || size - e.localHeaderOffset < kLocalHeaderLen) {
    return R::Failed(Format());
  }
  char header[kLocalHeaderLen];
  if (Error err = ReadFull(readAt, e.localHeaderOffset, header, kLocalHeaderLen)) {
    return R::Failed(err);
  }
  Fields f(header, kLocalHeaderLen);
  if (f.U32() != kLocalHeaderSig) return R::Failed(Format());
  f.Skip(22);                     // version .. uncompressed size
  const uint16_t nameLen = f.U16();
  const uint16_t extraLen = f.U16();
  const uint64_t dataStart = e.localHeaderOffset + kLocalHeaderLen + nameLen + extraLen;
  if (dataStart > directory || directory - dataStart < e.compressedSize) {
    return R::Failed(Overlap(e, "the central directory"));
  }
  return R::Ok(Span{e.localHeaderOffset, dataStart + e.compressedSize, index});
}

// Refuses an archive in which two entries share bytes or an entry reaches
// into the central directory. Spans are sorted by where they start, so
// each needs comparing with its predecessor only.
Error CheckApart(const ReadAt& readAt, const std::vector<Entry>& entries, uint64_t directory,
                 uint64_t size) {
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Result<Span> span = SpanOf(readAt, entries[i], i, directory, size);
    if (span.err) return span.err;
    spans.push_back(span.value());
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) {
      const Entry& earlier = entries[spans[i - 1].index];
      return Overlap(entries[spans[i].index], "entry \"" + earlier.name + "\"");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Entry>> ReadDirectory(const ReadAt& readAt, uint64_t size) {
  using R = Result<std::vector<Entry>>;
  Result<DirectoryEnd> end = FindDirectoryEnd(readAt, size);
  if (end.err) return R::Failed(end.err);
  // Every record takes at least 46 bytes: a larger count is a lie that would
  // only make us allocate.
  if (end.value().records > size / kCentralHeaderLen) return R::Failed(Format());

  SequentialReader in{readAt, end.value().offset, end.value().endOffset, {}};
  std::vector<Entry> entries;
  for (;;) {
    Entry e;
    Result<bool> got = ReadCentralHeader(in, e);
    if (got.err) return R::Failed(got.err);
    if (!got.value()) break;
    entries.push_back(std::move(e));
  }
  // Some writers put more than 65535 entries in a plain archive and let the
  // 16-bit count wrap, so a plain archive is compared modulo 2^16.
  const uint64_t mask = end.value().zip64 ? UINT64_MAX : 0xffff;
  if ((entries.size() & mask) != (end.value().records & mask)) return R::Failed(Format());
  if (Error err = CheckApart(readAt, entries, end.value().offset, size)) return R::Failed(err);
  return R::Ok(std::move(entries));
}

Mode ModeOf(const Entry& entry) {
  constexpr uint16_t kHostDos = 0, kHostUnix = 3, kHostNtfs = 11, kHostVfat = 14, kHostMac = 19;
  constexpr uint32_t kDosReadOnly = 0x01, kDosDirectory = 0x10;
  constexpr uint32_t kUnixTypeMask = 0xf000, kUnixDirectory = 0x4000;
  Mode mode;
  switch (entry.creatorVersion >> 8) {
    case kHostDos:
    case kHostNtfs:
    case kHostVfat: {
      const bool readOnly = entry.externalAttributes & kDosReadOnly;
      mode.isDir = entry.externalAttributes & kDosDirectory;
      if (mode.isDir) {
        mode.permissions = readOnly ? 0555 : 0777;
      } else {
        mode.permissions = readOnly ? 0444 : 0666;
      }
      break;
    }
    case kHostUnix:
    case kHostMac: {
      const uint32_t unixMode = entry.externalAttributes >> 16;
      mode.permissions = unixMode & 0777;
      mode.isDir = (unixMode & kUnixTypeMask) == kUnixDirectory;
      break;
    }
    default:
      break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') mode.isDir = true;
  return mode;
}

EntryReader::EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<EntryReader> OpenEntry(const ReadAt& readAt, const Entry& entry) {
  using R = Result<EntryReader>;
  char header[kLocalHeaderLen];
  if (Error err = ReadFull(readAt, entry.localHeaderOffset, header, kLocalHeaderLen)) {
    return R::Failed(err);
  }
  Fields f(header, kLocalHeaderLen);
  if (f.U32() != kLocalHeaderSig) return R::Failed(Format());
  f.Skip(22);                     // version .. uncompressed size: the directory's count
  const uint16_t nameLen = f.U16();
  const uint16_t extraLen = f.U16();

  if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
    return R::Failed(Fail(kErrAlgorithm));
  }
  EntryReader reader;
  reader.readAt = readAt;
  reader.entry = entry;
  reader.position = entry.localHeaderOffset + kLocalHeaderLen + nameLen + extraLen;
  reader.compressedLeft = entry.compressedSize;
  if (entry.method == kMethodDeflate) {
    reader.deflated = true;
    if (Error err = inflate::Begin(reader.inflater, inflate::Format::Raw)) return R::Failed(err);
  }
  return R::Ok(std::move(reader));
}

namespace {

// Counts and checksums bytes as they leave the reader; more bytes than the
// directory announced stop the entry at once (no unbounded output).
Error Account(EntryReader& r, const char* data, size_t n) {
  r.produced += n;
  if (r.produced > r.entry.uncompressedSize) return Fail(kErrUnexpectedEof);
  r.crc = static_cast<uint32_t>(
      crc32_z(r.crc, reinterpret_cast<const unsigned char*>(data), n));
  return {};
}

// The end of the data: size first, then the CRC (a CRC of 0 means unknown).
Error Finish(EntryReader& r) {
  r.finished = true;
  if (r.produced != r.entry.uncompressedSize) return Fail(kErrUnexpectedEof);
  if (r.entry.crc32 != 0 && r.crc != r.entry.crc32) return Fail(kErrChecksum);
  return {};
}

Result<size_t> ReadStored(EntryReader& r, char* buffer, size_t size) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, r.compressedLeft));
  if (want == 0) return Result<size_t>::Partial(0, Finish(r));
  Result<size_t> got = r.readAt(r.position, buffer, want);
  if (got.err) return got;
  if (got.value() == 0) return Result<size_t>::Partial(0, Finish(r));  // the file ends early
  r.position += got.value();
  r.compressedLeft -= got.value();
  if (Error err = Account(r, buffer, got.value())) return Result<size_t>::Failed(err);
  return got;
}

Result<size_t> ReadDeflated(EntryReader& r, char* buffer, size_t size) {
  // The compressed input ends where the directory says it does.
  const inflate::Pull pull = [&r](char* input, size_t want) {
    want = static_cast<size_t>(std::min<uint64_t>(want, r.compressedLeft));
    if (want == 0) return Result<size_t>::Ok(0);
    Result<size_t> got = r.readAt(r.position, input, want);
    if (got.err) return got;
    r.position += got.value();
    r.compressedLeft -= got.value();
    return got;
  };
  Result<size_t> got = inflate::Read(r.inflater, pull, buffer, size);
  if (got.err) return got;
  if (got.value() == 0) return Result<size_t>::Partial(0, Finish(r));
  if (Error err = Account(r, buffer, got.value())) return Result<size_t>::Failed(err);
  return got;
}

}  // namespace

Result<std::string> ExtractionPath(std::string_view destination, std::string_view name) {
  const std::string fpath = path::WindowsJoin({destination, name});
  if (!path::IsContained(destination, name, fpath)) {
    return Result<std::string>::Failed(Fail(fpath + " is an illegal filepath"));
  }
  return Result<std::string>::Ok(fpath);
}

Result<size_t> ReadEntry(EntryReader& reader, char* buffer, size_t size) {
  if (reader.sticky) return Result<size_t>::Failed(reader.sticky);
  if (reader.finished || size == 0) return Result<size_t>::Ok(0);
  Result<size_t> got = reader.deflated ? ReadDeflated(reader, buffer, size)
                                      : ReadStored(reader, buffer, size);
  if (got.err) reader.sticky = got.err;
  return got;
}

}  // namespace pelmoradin::zip
