// Builds zip archives in memory for tests, with knobs to damage them. Kept
// deliberately plain: one local header and one central record per entry.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/zip.h"

namespace pelmoradin::testing_helpers {

struct ZipItem {
  std::string name;
  std::string data;
  uint16_t method = 8;           // 0 stored, 8 deflate, anything else as is
  uint16_t host = 3;             // creator host system (high byte of "made by")
  uint32_t external = 0100644u << 16;
  // Overrides of what the central directory says; -1 keeps the true value.
  int64_t crc = -1;
  int64_t uncompressedSize = -1;
  int64_t compressedSize = -1;
  // Stands in for traditional encryption: the encryption flag, a 12-byte
  // header and scrambled data, as a reader without the password sees them.
  bool encrypted = false;
};

inline void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
inline void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

inline std::string RawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The archive bytes. With `zip64`, every size and offset in the central
// directory is saturated and carried in ZIP64 fields and end records.
inline std::string BuildZip(const std::vector<ZipItem>& items, bool zip64 = false,
                            const std::string& comment = "") {
  std::string out;
  std::string central;
  for (const ZipItem& item : items) {
    std::string body = item.method == 8 ? RawDeflate(item.data) : item.data;
    const uint16_t flags = item.encrypted ? 1 : 0;
    if (item.encrypted) {
      for (char& c : body) c = static_cast<char>(c ^ 0x5a);
      body.insert(0, "\x13\x57\x9b\xdf\x24\x68\xac\xe0\x35\x79\xbd\xf1", 12);
    }
    const uint32_t crc = item.crc >= 0 ? static_cast<uint32_t>(item.crc)
                                       : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                                                     static_cast<uInt>(item.data.size())));
    const uint64_t usize = item.uncompressedSize >= 0 ? uint64_t(item.uncompressedSize) : item.data.size();
    const uint64_t csize = item.compressedSize >= 0 ? uint64_t(item.compressedSize) : body.size();
    const uint64_t offset = out.size();

    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, item.method);
    Put32(out, 0);
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(csize));
    Put32(out, static_cast<uint32_t>(usize));
    Put16(out, static_cast<uint32_t>(item.name.size()));
    Put16(out, 0);
    out += item.name;
    out += body;

    std::string extra;
    if (zip64) {
      Put16(extra, 0x0001);
      Put16(extra, 24);
      Put64(extra, usize);
      Put64(extra, csize);
      Put64(extra, offset);
    }
    Put32(central, 0x02014b50);
    Put16(central, (uint32_t{item.host} << 8) | 45);
    Put16(central, 45);
    Put16(central, flags);
    Put16(central, item.method);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, zip64 ? 0xffffffff : static_cast<uint32_t>(csize));
    Put32(central, zip64 ? 0xffffffff : static_cast<uint32_t>(usize));
    Put16(central, static_cast<uint32_t>(item.name.size()));
    Put16(central, static_cast<uint32_t>(extra.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, item.external);
    Put32(central, zip64 ? 0xffffffff : static_cast<uint32_t>(offset));
    central += item.name;
    central += extra;
  }
  const uint64_t centralOffset = out.size();
  out += central;
  if (zip64) {
    const uint64_t end64 = out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, items.size());
    Put64(out, items.size());
    Put64(out, central.size());
    Put64(out, centralOffset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, end64);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, zip64 ? 0xffff : static_cast<uint32_t>(items.size()));
  Put16(out, zip64 ? 0xffff : static_cast<uint32_t>(items.size()));
  Put32(out, zip64 ? 0xffffffff : static_cast<uint32_t>(central.size()));
  Put32(out, zip64 ? 0xffffffff : static_cast<uint32_t>(centralOffset));
  Put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

// Fixture: one deflated entry of `size` zero bytes and `records` central
// records that all point at its local header, each under its own name.
// Catches a reader that extracts the same compressed bytes once per record:
// 20 records at one 64 MiB entry make a 66 KiB archive that writes 1.28 GiB.
inline std::string SharedDataZip(size_t size, size_t records) {
  const std::string one = BuildZip({{.name = "fa", .data = std::string(size, '\0')}});
  // BuildZip's layout: the local header and data, one 48-byte central record
  // (46 bytes and the name), the 22-byte end record.
  const size_t centralStart = one.size() - 22 - 48;
  const std::string record = one.substr(centralStart, 48);
  std::string out = one.substr(0, centralStart);
  std::string central;
  for (size_t i = 0; i < records; ++i) {
    // Names "fa", "fb", ...: the record's length stays as it was.
    std::string r = record;
    r[47] = static_cast<char>('a' + i);
    central += r;
  }
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(records));
  Put16(out, static_cast<uint32_t>(records));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, static_cast<uint32_t>(centralStart));
  Put16(out, 0);
  return out;
}

// A ReadAt over bytes in memory.
inline zip::ReadAt MemoryReader(const std::string& bytes) {
  return [&bytes](uint64_t offset, char* buffer, size_t size) {
    if (offset >= bytes.size()) return Result<size_t>::Ok(0);
    const size_t n = std::min<size_t>(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buffer);
    return Result<size_t>::Ok(n);
  };
}

}  // namespace pelmoradin::testing_helpers
