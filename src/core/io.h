// How the program moves bytes: one chunk size and one copy loop for every
// transfer, copy, checksum and extraction. Only OS-independent code.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace pelmoradin::io {

// 32 KiB: the unit of every read loop, and the most a download passes to
// its progress line at once.
inline constexpr size_t kChunk = 32 * 1024;

// Fills up to `size` bytes of `buffer`; 0 and no error at the end.
using Reader = std::function<Result<size_t>(char* buffer, size_t size)>;
// Takes one chunk whole, or fails.
using Writer = std::function<Error(std::string_view chunk)>;

// Hands everything `read` gives to `write`, one chunk per read (at most
// kChunk bytes); stops at the first error of either, which it returns.
Error Copy(const Reader& read, const Writer& write);

}  // namespace pelmoradin::io
