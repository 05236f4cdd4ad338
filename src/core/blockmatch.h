// Finding the blocks of a new file in the one installed, and planning what
// is left to fetch. Only OS-independent code.
#pragma once

#include <cstdint>
#include <vector>

#include "core/blockindex.h"
#include "core/error.h"
#include "core/io.h"

namespace pelmoradin::blockmatch {

inline constexpr uint64_t kNotFound = UINT64_MAX;

// Where each block of `index` lies in the installed file, read once from
// the start by `installed`: the offset of bytes whose weak checksum and
// strong hash equal the block's, else kNotFound. Every offset is tried; a
// match moves the search on by a whole block. Blocks with the same
// checksums share the first place found. The last block, when shorter than
// the others, is only looked for at the installed file's end. Memory stays
// within the index's own size plus a fixed buffer; the strong hash runs
// only on a weak match.
Result<std::vector<uint64_t>> Find(const blockindex::Index& index, const io::Reader& installed,
                                   const blockindex::StrongHash& strong);

// One piece of the new file, in order: `length` bytes copied from the
// installed file at `from`, or fetched from the new file's own bytes at
// `from` (a range request).
struct Piece {
  bool fetch = false;
  uint64_t from = 0;
  uint64_t length = 0;
  bool operator==(const Piece&) const = default;
};

// The pieces that make the new file, given where Find found its blocks:
// consecutive blocks found consecutively are one copy; blocks not found
// are fetched, neighbours merged into one range. While more than
// `maxRanges` ranges remain, the two closest are merged (the blocks between
// them are then fetched too), so a file that changed all over costs a
// bounded number of requests.
std::vector<Piece> Plan(const blockindex::Index& index, const std::vector<uint64_t>& found,
                        size_t maxRanges);

// The bytes the pieces fetch.
uint64_t FetchedBytes(const std::vector<Piece>& pieces);

}  // namespace pelmoradin::blockmatch
