// What the delta updates share: the index the manifest names for an item,
// and the strong hash its blocks are listed by. The errors are never
// shown: each one sends the item to the whole download.
#include <algorithm>

#include "core/text.h"
#include "core/url.h"
#include "program/updater/updater.h"

namespace pelmoradin {

Result<std::string> fetchIndexFile(const itemIndex& named) {
  using R = Result<std::string>;
  Result<platform::HttpResponse> response = platform::HttpGet(named.URL);
  if (response.err) return R::Failed(response.err);
  if (response.value().status != 200) {
    return R::Failed(url::GetError(named.URL, "status " + std::to_string(response.value().status)));
  }
  std::string file;
  const io::Reader read = [&response](char* buffer, size_t size) {
    return platform::HttpRead(response.value(), buffer, size);
  };
  const io::Writer append = [&file, &named](std::string_view chunk) {
    if (chunk.size() > blockindex::kMaxIndexBytes - file.size()) {
      return url::GetError(named.URL, "index past its bound");
    }
    file.append(chunk);
    return Error{};
  };
  if (Error err = io::Copy(read, append)) return R::Failed(err);
  platform::Sha256 sha;
  Error err = platform::Sha256Begin(sha);
  if (!err) err = platform::Sha256Update(sha, file);
  if (err) return R::Failed(err);
  Result<std::string> digest = platform::Sha256Finish(sha);
  if (digest.err) return R::Failed(digest.err);
  if (text::HexLower(digest.value()) != named.Hash) {
    return R::Failed(url::GetError(named.URL, "index of another hash than the manifest's"));
  }
  return R::Ok(std::move(file));
}

Result<blockindex::Strong> blockStrongHash(platform::Sha256& sha, std::string_view data) {
  using R = Result<blockindex::Strong>;
  Error err = platform::Sha256Begin(sha);
  if (!err) err = platform::Sha256Update(sha, data);
  if (err) return R::Failed(err);
  Result<std::string> digest = platform::Sha256Finish(sha);
  if (digest.err) return R::Failed(digest.err);
  blockindex::Strong first{};
  std::copy_n(digest.value().begin(), first.size(), first.begin());
  return R::Ok(first);
}

}  // namespace pelmoradin
