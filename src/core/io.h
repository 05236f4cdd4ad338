// How the program moves bytes: one chunk size for every read loop. Only
// OS-independent code.
#pragma once

#include <cstddef>

namespace pelmoradin::io {

// 32 KiB: the unit of every transfer, copy, checksum and extraction loop,
// and the most a download passes to its progress line at once.
inline constexpr size_t kChunk = 32 * 1024;

}  // namespace pelmoradin::io
