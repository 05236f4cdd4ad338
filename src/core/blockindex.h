// The block index of a file item: what a launcher needs to build the new
// file from the blocks of the one it has installed, fetching only the rest.
// Only OS-independent code.
//
// The new file is cut into blocks of `blockSize` bytes (the last one may be
// shorter). Each block is listed with a weak checksum that can be rolled
// along the installed file one byte at a time, so a block is found at any
// offset (a jar's unchanged entries move when an entry before them changes
// size), and with a strong hash that confirms a weak match: the first 16
// bytes of the block's SHA-256. A block taken on a false match only costs a
// whole download: the file's SHA-256, from the manifest, decides in the end.
//
// The file, byte for byte (integers little-endian):
//   "pelmoradin-blocks 1\n"        20 bytes
//   u64 size                       the file's length
//   u32 blockSize                  a power of two, kMinBlockSize..kMaxBlockSize
//   u32 count                      ceil(size / blockSize)
//   count times: u32 weak, 16 bytes strong
// Nothing before, between or after; anything else is refused whole, and so
// is a file of more than kMaxIndexBytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmoradin::blockindex {

inline constexpr std::string_view kHeader = "pelmoradin-blocks 1\n";
inline constexpr uint32_t kMinBlockSize = 1024;
inline constexpr uint32_t kMaxBlockSize = 1024 * 1024;
// What an index may cost a launcher to fetch and hold (a folder index too):
// an index past it is refused and the item fetched whole. A block index at
// the bound lists about 210,000 blocks; fetched, decoded and matched it
// holds about 12 MiB at its peak, beside the launcher's own 18 MiB.
inline constexpr size_t kMaxIndexBytes = 4 * 1024 * 1024;
// The most blocks a publisher cuts a file into: with 20 bytes a block the
// index of a file up to 64 GiB stays near 1.3 MB; larger files get larger
// blocks, up to kMaxBlockSize, and past about 200 GiB no index at all.
inline constexpr uint32_t kTargetBlocks = 65'536;

using Strong = std::array<uint8_t, 16>;

struct Block {
  uint32_t weak = 0;
  Strong strong{};
  bool operator==(const Block&) const = default;
};

struct Index {
  uint64_t size = 0;
  uint32_t blockSize = 0;
  std::vector<Block> blocks;
  bool operator==(const Index&) const = default;
};

// The block size a publisher uses for a file of `size` bytes: the smallest
// power of two from 2 KiB on that cuts it into at most kTargetBlocks
// blocks (kMaxBlockSize at most).
uint32_t BlockSizeFor(uint64_t size);

// The weak checksum: a polynomial hash modulo 2^32 of the bytes (each
// plus one, so that runs of zeros still count), which moves along a window
// of fixed length one byte at a time:
//   Roll(Weak(b[0..n)), OutFactor(n), b[0], b[n]) == Weak(b[1..n+1)).
// Rolling costs one multiplication and two additions in sequence a byte:
// the leaving byte's weight is folded into the factor.
inline constexpr uint32_t kWeakBase = 0x01000193;
uint32_t Weak(std::string_view data);
// What the byte leaving a window of `length` bytes weighs once the window
// has moved: kWeakBase^length.
uint32_t OutFactor(uint32_t length);
inline uint32_t Roll(uint32_t weak, uint32_t outFactor, uint8_t out, uint8_t in) {
  return weak * kWeakBase - (static_cast<uint32_t>(out) + 1) * outFactor +
         (static_cast<uint32_t>(in) + 1);
}

// The first 16 bytes of a SHA-256, as the caller's platform computes it.
using StrongHash = std::function<Result<Strong>(std::string_view data)>;

// Reads an index; errors are short: "block index: <what>".
Result<Index> Decode(std::string_view file);
// The file for `index` (Decode reads it back to the same index).
std::string Encode(const Index& index);

}  // namespace pelmoradin::blockindex
