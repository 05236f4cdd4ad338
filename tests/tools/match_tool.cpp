// Measures what matching an installed file against a block index costs
// beside hashing the file once, with the launcher's own matcher and the
// platform's SHA-256:
//   match_tool.exe NEW INSTALLED
// The index of NEW is made in the process, as a publisher makes it; then
// INSTALLED is hashed once, and matched against the index. Prints both
// times, their ratio and how many blocks were found.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/blockindex.h"
#include "core/blockmatch.h"
#include "platform/platform.h"
#include "program/utils/fileio.h"

namespace {

using namespace pelmoradin;

struct Strong {
  platform::Sha256 sha;
  Result<blockindex::Strong> operator()(std::string_view data) {
    using R = Result<blockindex::Strong>;
    if (Error err = platform::Sha256Begin(sha)) return R::Failed(err);
    if (Error err = platform::Sha256Update(sha, data)) return R::Failed(err);
    Result<std::string> digest = platform::Sha256Finish(sha);
    if (digest.err) return R::Failed(digest.err);
    blockindex::Strong out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(digest.value()[i]);
    return R::Ok(out);
  }
};

Result<blockindex::Index> IndexOf(const std::string& file, Strong& strong) {
  using R = Result<blockindex::Index>;
  Result<platform::File> in = platform::OpenForRead(file);
  if (in.err) return R::Failed(in.err);
  Result<uint64_t> size = platform::FileSize(in.value());
  if (size.err) return R::Failed(size.err);
  blockindex::Index index;
  index.size = size.value();
  index.blockSize = blockindex::BlockSizeFor(index.size);
  std::string block(index.blockSize, '\0');
  for (uint64_t at = 0; at < index.size; at += index.blockSize) {
    Result<size_t> got = platform::ReadAt(in.value(), at, block.data(), block.size());
    if (got.err) return R::Failed(got.err);
    const std::string_view bytes(block.data(), got.value());
    Result<blockindex::Strong> sum = strong(bytes);
    if (sum.err) return R::Failed(sum.err);
    index.blocks.push_back({blockindex::Weak(bytes), sum.value()});
  }
  return R::Ok(std::move(index));
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int wmain(int, wchar_t**) {
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 3) {
    platform::WriteStderr("usage: match_tool NEW INSTALLED\n");
    return 2;
  }
  Strong strong;
  Result<blockindex::Index> index = IndexOf(args[1], strong);
  if (index.err) {
    platform::WriteStderr("index: " + index.err.text + "\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  Result<std::string> sum = Checksum(args[2]);
  const double hashSeconds = Since(start);
  Result<platform::File> in = platform::OpenForRead(args[2]);
  if (sum.err || in.err) {
    platform::WriteStderr("read: " + (sum.err ? sum.err.text : in.err.text) + "\n");
    return 1;
  }
  start = std::chrono::steady_clock::now();
  Result<std::vector<uint64_t>> found = blockmatch::Find(
      index.value(), platform::ReadFrom(in.value()),
      [&strong](std::string_view data) { return strong(data); });
  const double matchSeconds = Since(start);
  if (found.err) {
    platform::WriteStderr("match: " + found.err.text + "\n");
    return 1;
  }
  size_t hits = 0;
  for (uint64_t at : found.value()) hits += at != blockmatch::kNotFound;
  char line[200];
  std::snprintf(line, sizeof line, "hash %.2f s, match %.2f s (%.2f times), %zu of %zu blocks found\n",
                hashSeconds, matchSeconds, matchSeconds / hashSeconds, hits,
                found.value().size());
  platform::WriteStdout(line);
  return 0;
}
