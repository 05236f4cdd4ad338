// Only OS-independent code.
#include "core/blockindex.h"

#include <bit>

namespace pelmoradin::blockindex {
namespace {

constexpr size_t kFixedBytes = 8 + 4 + 4;  // size, block size, count
constexpr size_t kBlockBytes = 4 + 16;

uint64_t readLE(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void appendLE(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

Error malformed(const char* what) { return Fail(std::string("block index: ") + what); }

}  // namespace

uint32_t BlockSizeFor(uint64_t size) {
  uint32_t block = 2048;
  while (block < kMaxBlockSize && (size + block - 1) / block > kTargetBlocks) block *= 2;
  return block;
}

uint32_t Weak(std::string_view data) {
  uint32_t weak = 0;
  for (char c : data) weak = weak * kWeakBase + (static_cast<uint32_t>(static_cast<uint8_t>(c)) + 1);
  return weak;
}

uint32_t OutFactor(uint32_t length) {
  uint32_t factor = 1;
  for (uint32_t base = kWeakBase, e = length; e != 0; e >>= 1) {
    if (e & 1) factor *= base;
    base *= base;
  }
  return factor;
}

Result<Index> Decode(std::string_view file) {
  using R = Result<Index>;
  if (file.size() > kMaxIndexBytes) return R::Failed(malformed("more than 4194304 bytes"));
  if (!file.starts_with(kHeader)) return R::Failed(malformed("no header"));
  if (file.size() < kHeader.size() + kFixedBytes) return R::Failed(malformed("cut short"));
  Index index;
  size_t at = kHeader.size();
  index.size = readLE(file, at, 8);
  index.blockSize = static_cast<uint32_t>(readLE(file, at + 8, 4));
  const uint64_t count = readLE(file, at + 12, 4);
  at += kFixedBytes;
  if (index.blockSize < kMinBlockSize || index.blockSize > kMaxBlockSize ||
      !std::has_single_bit(index.blockSize)) {
    return R::Failed(malformed("block size"));
  }
  // ceil(size / blockSize) without overflow for sizes near 2^64.
  const uint64_t blocks = index.size / index.blockSize + (index.size % index.blockSize != 0);
  if (count != blocks) return R::Failed(malformed("block count"));
  if (file.size() - at != count * kBlockBytes) return R::Failed(malformed("length"));
  index.blocks.resize(static_cast<size_t>(count));
  for (Block& block : index.blocks) {
    block.weak = static_cast<uint32_t>(readLE(file, at, 4));
    for (size_t i = 0; i < block.strong.size(); ++i) {
      block.strong[i] = static_cast<uint8_t>(file[at + 4 + i]);
    }
    at += kBlockBytes;
  }
  return R::Ok(std::move(index));
}

std::string Encode(const Index& index) {
  std::string out(kHeader);
  out.reserve(kHeader.size() + kFixedBytes + index.blocks.size() * kBlockBytes);
  appendLE(out, index.size, 8);
  appendLE(out, index.blockSize, 4);
  appendLE(out, index.blocks.size(), 4);
  for (const Block& block : index.blocks) {
    appendLE(out, block.weak, 4);
    out.append(reinterpret_cast<const char*>(block.strong.data()), block.strong.size());
  }
  return out;
}

}  // namespace pelmoradin::blockindex
