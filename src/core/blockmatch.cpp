// Only OS-independent code.
#include "core/blockmatch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace pelmoradin::blockmatch {
namespace {

// What the search reads of the installed file at a time, beyond the window.
constexpr size_t kReadAhead = 1024 * 1024;

// The blocks by weak checksum, with a bit filter in front: at most offsets
// nothing matches, and one bit in a table that fits the cache says so.
struct Table {
  std::vector<std::pair<uint32_t, uint32_t>> byWeak;  // (weak, block), sorted
  std::vector<uint64_t> filter;
  int shift = 0;

  size_t bit(uint32_t weak) const { return (weak * 0x9E3779B1u) >> shift; }
  bool mayHold(uint32_t weak) const {
    const size_t b = bit(weak);
    return (filter[b / 64] >> (b % 64)) & 1;
  }
};

// The full blocks of the index (the short last one is looked for apart).
Table makeTable(const blockindex::Index& index, size_t fullBlocks) {
  Table table;
  table.byWeak.reserve(fullBlocks);
  for (size_t i = 0; i < fullBlocks; ++i) {
    table.byWeak.emplace_back(index.blocks[i].weak, static_cast<uint32_t>(i));
  }
  std::sort(table.byWeak.begin(), table.byWeak.end());
  // About 16 bits a block, between 64 Kibit and 16 Mibit (2 MiB).
  const int bits = std::clamp(static_cast<int>(std::bit_width(fullBlocks * 16)), 16, 24);
  table.shift = 32 - bits;
  table.filter.assign((size_t{1} << bits) / 64, 0);
  for (const auto& [weak, block] : table.byWeak) {
    const size_t b = table.bit(weak);
    table.filter[b / 64] |= uint64_t{1} << (b % 64);
  }
  return table;
}

// Records every block with the checksums of `window` (whose weak checksum
// is `weak`) as found at `offset`; whether any was.
Result<bool> matchWindow(const blockindex::Index& index, const Table& table, uint32_t weak,
                         std::string_view window, uint64_t offset,
                         const blockindex::StrongHash& strong, std::vector<uint64_t>& found) {
  auto first = std::lower_bound(table.byWeak.begin(), table.byWeak.end(),
                                std::make_pair(weak, uint32_t{0}));
  bool any = false;
  bool hashed = false;
  blockindex::Strong sum{};
  for (auto it = first; it != table.byWeak.end() && it->first == weak; ++it) {
    if (!hashed) {
      Result<blockindex::Strong> got = strong(window);
      if (got.err) return Result<bool>::Failed(got.err);
      sum = got.value();
      hashed = true;
    }
    if (index.blocks[it->second].strong != sum) continue;
    any = true;
    if (found[it->second] == kNotFound) found[it->second] = offset;
  }
  return Result<bool>::Ok(any);
}

}  // namespace

Result<std::vector<uint64_t>> Find(const blockindex::Index& index, const io::Reader& installed,
                                   const blockindex::StrongHash& strong) {
  using R = Result<std::vector<uint64_t>>;
  std::vector<uint64_t> found(index.blocks.size(), kNotFound);
  const size_t length = index.blockSize;
  if (index.blocks.empty() || length == 0) return R::Ok(std::move(found));
  const size_t fullBlocks = static_cast<size_t>(index.size / length);
  const size_t lastLength = static_cast<size_t>(index.size % length);
  const Table table = makeTable(index, fullBlocks);
  const uint32_t outFactor = blockindex::OutFactor(static_cast<uint32_t>(length));

  // Installed bytes [0, end) of the buffer, the first at offset `base` of
  // the file; the window starts at `pos`.
  const size_t capacity = length + kReadAhead;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t end = 0;
  uint64_t base = 0;
  size_t pos = 0;
  bool atEnd = false;
  std::string tail;  // the installed file's last bytes, for the short block
  // Reads until the window and the byte after it are buffered, or the file
  // ends; the bytes before the window are let go first.
  const auto fill = [&]() -> Error {
    if (pos > 0) {
      std::memmove(buffer.get(), buffer.get() + pos, end - pos);
      end -= pos;
      base += pos;
      pos = 0;
    }
    while (!atEnd && end < capacity) {
      Result<size_t> got = installed(buffer.get() + end, capacity - end);
      if (got.err) return got.err;
      if (got.value() == 0) atEnd = true;
      if (lastLength > 0) {
        tail.append(buffer.get() + end, got.value());
        if (tail.size() > lastLength) tail.erase(0, tail.size() - lastLength);
      }
      end += got.value();
    }
    return Error{};
  };

  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.get());
  bool rolling = false;  // `weak` holds the window's checksum
  uint32_t weak = 0;
  for (;;) {
    if (end - pos < length + 1 && !atEnd) {
      if (Error err = fill()) return R::Failed(err);
    }
    if (end - pos < length) break;
    if (!rolling) {
      weak = blockindex::Weak(std::string_view(buffer.get() + pos, length));
      rolling = true;
    }
    // The window moves on, one byte at a time, until the table may hold
    // its checksum or the buffered bytes run out.
    const size_t last = end - length;  // the last window the buffer holds
    bool moved = false;
    for (;;) {
      if (!table.byWeak.empty() && table.mayHold(weak)) {
        const std::string_view window(buffer.get() + pos, length);
        Result<bool> hit = matchWindow(index, table, weak, window, base + pos, strong, found);
        if (hit.err) return R::Failed(hit.err);
        if (hit.value()) {
          // The bytes of a found block are not looked at again: a file
          // that did not change costs one strong hash per block.
          pos += length;
          rolling = false;
          moved = true;
          break;
        }
      }
      if (pos == last) break;
      weak = blockindex::Roll(weak, outFactor, bytes[pos], bytes[pos + length]);
      ++pos;
    }
    if (!moved && atEnd) break;  // the last window of the file was looked at
  }
  // Drain what is left, so the tail is the file's own.
  while (!atEnd) {
    pos = end;
    if (Error err = fill()) return R::Failed(err);
  }
  const uint64_t installedSize = base + end;
  if (lastLength > 0 && tail.size() == lastLength) {
    const blockindex::Block& lastBlock = index.blocks.back();
    if (blockindex::Weak(tail) == lastBlock.weak) {
      Result<blockindex::Strong> sum = strong(tail);
      if (sum.err) return R::Failed(sum.err);
      if (sum.value() == lastBlock.strong) found.back() = installedSize - lastLength;
    }
  }
  return R::Ok(std::move(found));
}

std::vector<Piece> Plan(const blockindex::Index& index, const std::vector<uint64_t>& found,
                        size_t maxRanges) {
  std::vector<Piece> pieces;
  const uint64_t length = index.blockSize;
  for (size_t i = 0; i < index.blocks.size() && i < found.size(); ++i) {
    const uint64_t start = i * length;
    const uint64_t size = std::min<uint64_t>(length, index.size - start);
    const bool fetch = found[i] == kNotFound;
    const uint64_t from = fetch ? start : found[i];
    if (!pieces.empty() && pieces.back().fetch == fetch &&
        pieces.back().from + pieces.back().length == from) {
      pieces.back().length += size;
    } else {
      pieces.push_back({fetch, from, size});
    }
  }
  // Too many ranges: the smallest gaps between them are fetched as well,
  // until few enough are left.
  std::vector<std::pair<uint64_t, size_t>> gaps;  // (copied bytes between, fetch piece before)
  size_t ranges = 0;
  uint64_t lastEnd = 0;
  size_t lastFetch = 0;
  uint64_t position = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].fetch) {
      if (ranges > 0) gaps.emplace_back(position - lastEnd, lastFetch);
      ++ranges;
      lastEnd = position + pieces[i].length;
      lastFetch = i;
    }
    position += pieces[i].length;
  }
  if (maxRanges == 0 || ranges <= maxRanges) return pieces;
  std::sort(gaps.begin(), gaps.end());
  std::vector<bool> bridged(pieces.size(), false);  // fetch piece i reaches the next one
  for (size_t g = 0; g < ranges - maxRanges; ++g) bridged[gaps[g].second] = true;
  std::vector<Piece> merged;
  bool bridging = false;
  for (const Piece& piece : pieces) {
    if (bridging) {
      // Copies inside a bridge, and the fetch that ends it, join the range.
      merged.back().length += piece.length;
    } else if (piece.fetch) {
      merged.push_back(piece);
    } else if (!merged.empty() && !merged.back().fetch &&
               merged.back().from + merged.back().length == piece.from) {
      merged.back().length += piece.length;
    } else {
      merged.push_back(piece);
    }
    if (piece.fetch) bridging = bridged[static_cast<size_t>(&piece - pieces.data())];
  }
  return merged;
}

uint64_t FetchedBytes(const std::vector<Piece>& pieces) {
  uint64_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.fetch) total += piece.length;
  }
  return total;
}

}  // namespace pelmoradin::blockmatch
