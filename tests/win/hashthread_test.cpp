// The digest taken on a thread beside the receiving one, through Windows'
// own provider: the known digests whatever the chunks, across batches.
#include "program/utils/hashthread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "helpers.h"

namespace pelmoradin {
namespace {

using namespace testing_helpers;

// A million 'a' cut into chunks of `size` (the last one shorter).
std::vector<std::string> MillionAIn(size_t size) {
  std::vector<std::string> chunks;
  for (size_t left = 1'000'000; left > 0; left -= std::min(left, size)) {
    chunks.emplace_back(std::min(left, size), 'a');
  }
  return chunks;
}

std::string Digest(HashThread& hash, const std::vector<std::string>& chunks) {
  for (const std::string& chunk : chunks) {
    if (Error err = HashAdd(hash, chunk)) return "error: " + err.text;
  }
  Result<std::string> digest = HashFinish(hash);
  if (digest.err) return "error: " + digest.err.text;
  return text::HexLower(digest.value());
}

TEST(HashThread, KnownDigestsWhateverTheChunks) {
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    const char* digest;
  } cases[] = {
      {"nothing", {}, kSha256Empty},
      {"empty chunks", {"", ""}, kSha256Empty},
      {"abc in two", {"a", "bc"}, kSha256Abc},
      {"a body's 16 KiB reads", MillionAIn(16 * 1024), kSha256MillionA},
      {"one byte short of a batch, then the rest", MillionAIn(kHashBatch - 1), kSha256MillionA},
      {"whole batches", MillionAIn(kHashBatch), kSha256MillionA},
      {"one chunk larger than a batch", MillionAIn(1'000'000), kSha256MillionA},
  };
  // One thread for every row, as one transfer begins its digest again for
  // each response that starts the file over.
  HashThread hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(HashBegin(hash));
    EXPECT_EQ(Digest(hash, c.chunks), c.digest);
  }
}

TEST(HashThread, BeginningAgainDropsWhatCameBefore) {
  HashThread hash;
  ASSERT_FALSE(HashBegin(hash));
  // Batches still waiting or being hashed when the digest begins again.
  for (const std::string& chunk : MillionAIn(16 * 1024)) ASSERT_FALSE(HashAdd(hash, chunk));
  ASSERT_FALSE(HashBegin(hash));
  EXPECT_EQ(Digest(hash, {"abc"}), kSha256Abc);
}

TEST(HashThread, NothingIsTakenBeforeTheFirstBegin) {
  HashThread hash;
  EXPECT_EQ(HashAdd(hash, "abc").text, "HashAdd before HashBegin");
}

}  // namespace
}  // namespace pelmoradin
