// Measures what matching an installed file against a block index costs
// beside hashing the file once, with the launcher's own matcher and the
// platform's SHA-256:
//   match_tool.exe INDEX INSTALLED
// INDEX is a block index as blockindex_tool.exe writes it. INSTALLED is
// hashed once, then matched against the index. Prints both times, their
// ratio and how many blocks were found.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/blockindex.h"
#include "core/blockmatch.h"
#include "platform/platform.h"
#include "program/updater/updater.h"
#include "program/utils/fileio.h"

namespace {

using namespace pelmoradin;

Result<blockindex::Index> ReadIndex(const std::string& path) {
  using R = Result<blockindex::Index>;
  Result<platform::File> in = platform::OpenForRead(path);
  if (in.err) return R::Failed(in.err);
  std::string file;
  const io::Writer append = [&file](std::string_view chunk) {
    file.append(chunk);
    return Error{};
  };
  if (Error err = io::Copy(platform::ReadFrom(in.value()), append)) return R::Failed(err);
  return blockindex::Decode(file);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int wmain(int, wchar_t**) {
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 3) {
    platform::WriteStderr("usage: match_tool INDEX INSTALLED\n");
    return 2;
  }
  Result<blockindex::Index> index = ReadIndex(args[1]);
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
  platform::Sha256 sha;
  start = std::chrono::steady_clock::now();
  Result<std::vector<uint64_t>> found =
      blockmatch::Find(index.value(), platform::ReadFrom(in.value()),
                       [&sha](std::string_view data) { return blockStrongHash(sha, data); });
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
