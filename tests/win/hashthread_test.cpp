// The digest taken on a thread beside the receiving one, through Windows'
// own provider: the known digests whatever the chunks, across batches.
#include "program/utils/hashthread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace pelmoradin {
namespace {

const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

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
      {"nothing", {}, kEmpty},
      {"empty chunks", {"", ""}, kEmpty},
      {"abc in two", {"a", "bc"}, kAbc},
      {"a body's 16 KiB reads", MillionAIn(16 * 1024), kMillionA},
      {"one byte short of a batch, then the rest", MillionAIn(kHashBatch - 1), kMillionA},
      {"whole batches", MillionAIn(kHashBatch), kMillionA},
      {"one chunk larger than a batch", MillionAIn(1'000'000), kMillionA},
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
  EXPECT_EQ(Digest(hash, {"abc"}), kAbc);
}

TEST(HashThread, NothingIsTakenBeforeTheFirstBegin) {
  HashThread hash;
  EXPECT_EQ(HashAdd(hash, "abc").text, "HashAdd before HashBegin");
}

}  // namespace
}  // namespace pelmoradin
