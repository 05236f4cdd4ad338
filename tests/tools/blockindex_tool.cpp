// Writes the block index of a file as a publisher does (core/blockindex.h),
// for tests that serve one beside an item:
//   blockindex_tool.exe FILE INDEX
// The blocks' strong hashes are taken with the launcher's own SHA-256.
#include <string>

#include "core/blockindex.h"
#include "platform/platform.h"
#include "program/updater/updater.h"

namespace {

using namespace pelmoradin;

Result<blockindex::Index> IndexOf(const std::string& path) {
  using R = Result<blockindex::Index>;
  Result<platform::File> file = platform::OpenForRead(path);
  if (file.err) return R::Failed(file.err);
  Result<uint64_t> size = platform::FileSize(file.value());
  if (size.err) return R::Failed(size.err);
  blockindex::Index index;
  index.size = size.value();
  index.blockSize = blockindex::BlockSizeFor(index.size);
  platform::Sha256 sha;
  std::string block(index.blockSize, '\0');
  for (uint64_t at = 0; at < index.size; at += index.blockSize) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(index.blockSize, index.size - at));
    for (size_t got = 0; got < length;) {
      Result<size_t> n = platform::ReadAt(file.value(), at + got, block.data() + got, length - got);
      if (n.err) return R::Failed(n.err);
      if (n.value() == 0) return R::Failed(Fail("the file ended early"));
      got += n.value();
    }
    const std::string_view data(block.data(), length);
    Result<blockindex::Strong> strong = blockStrongHash(sha, data);
    if (strong.err) return R::Failed(strong.err);
    blockindex::Block entry;
    entry.weak = blockindex::Weak(data);
    entry.strong = strong.value();
    index.blocks.push_back(entry);
  }
  return R::Ok(std::move(index));
}

}  // namespace

int wmain(int, wchar_t**) {
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 3) {
    platform::WriteStderr("usage: blockindex_tool.exe FILE INDEX\n");
    return 2;
  }
  Result<blockindex::Index> index = IndexOf(args[1]);
  Error err = index.err;
  if (!err) {
    Result<platform::File> out = platform::Create(args[2], platform::kFileMode);
    err = out.err;
    if (!err) err = platform::Write(out.value(), blockindex::Encode(index.value())).err;
  }
  if (err) {
    platform::WriteStderr("error: " + err.text + "\n");
    return 1;
  }
  return 0;
}
