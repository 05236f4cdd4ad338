#include "core/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pelmoradin::io {
namespace {

// A source of `total` bytes that fails with `failAt` once that many have
// been read, if set.
struct Source {
  std::string data;
  size_t pos = 0;
  size_t failAt = SIZE_MAX;

  Reader Read() {
    return [this](char* buffer, size_t size) {
      if (pos >= failAt) return Result<size_t>::Failed(Fail("read failed"));
      const size_t n = std::min({size, data.size() - pos, failAt - pos});
      data.copy(buffer, n, pos);
      pos += n;
      return Result<size_t>::Ok(n);
    };
  }
};

TEST(IoCopy, EveryByteInChunksOfAtMostTheChunkSize) {
  Source src{std::string(3 * kChunk + 17, 'x')};
  for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<char>(i * 7);
  std::string out;
  std::vector<size_t> chunks;
  const Writer sink = [&](std::string_view chunk) {
    chunks.push_back(chunk.size());
    out.append(chunk);
    return Error{};
  };
  EXPECT_FALSE(Copy(src.Read(), sink));
  EXPECT_EQ(out, src.data);
  EXPECT_EQ(chunks, (std::vector<size_t>{kChunk, kChunk, kChunk, 17}));
}

TEST(IoCopy, TheFirstErrorOfEitherSideStopsIt) {
  Source failing{std::string(kChunk * 2, 'a'), 0, kChunk + 5};
  std::string out;
  const Writer keep = [&](std::string_view chunk) {
    out.append(chunk);
    return Error{};
  };
  EXPECT_EQ(Copy(failing.Read(), keep).text, "read failed");
  EXPECT_EQ(out.size(), kChunk + 5);  // what arrived before the error was passed on

  Source fine{std::string(kChunk * 3, 'b')};
  int writes = 0;
  const Writer full = [&](std::string_view) {
    return ++writes == 2 ? Fail("disk full") : Error{};
  };
  EXPECT_EQ(Copy(fine.Read(), full).text, "disk full");
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(fine.pos, 2 * kChunk);  // nothing read after the failed write
}

}  // namespace
}  // namespace pelmoradin::io
