#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/faultstep.h"
#include "program/utils/log.h"
#include "program/utils/utils.h"
#include "program/utils/write.h"

namespace pelmoradin {
namespace {
constexpr uint8_t kRetryLimit = 3;  // retried while attempts <= 3: five transfers at most

// The transfer itself: the body streamed into `destination` with a progress
// line per chunk that names `shownName`. The file comes back open, flushed,
// and shared with nobody for writing or deleting (CreateUnshared); the
// response closes when this returns.
Result<platform::File> Transfer(const urlAndHash& entry, const std::string& destination,
                                const std::string& shownName) {
  using R = Result<platform::File>;
  Result<platform::HttpResponse> response = platform::HttpGet(entry.URL);
  if (response.err) return R::Failed(response.err);
  Result<platform::File> file = platform::CreateUnshared(destination, platform::kFileMode);
  if (file.err) return file;

  WriteProgress progress{&file.value(), response.value().contentLength, 0, shownName};
  platform::HttpResponse& body = response.value();
  const io::Reader read = [&body](char* buffer, size_t size) {
    return platform::HttpRead(body, buffer, size);
  };
  const io::Writer write = [&progress](std::string_view chunk) {
    Error err = progress.Write(chunk).err;
    FaultStep("download");
    return err;
  };
  const Error copyError = io::Copy(read, write);
  progress.Finish();
  if (copyError) return R::Failed(copyError);
  // On the disk before it is renamed into place: after a power cut the
  // installed item must never be a file of zeros beside a new VERSION.
  if (Error err = platform::Sync(file.value())) return R::Failed(err);
  return file;
}

}  // namespace

const urlAndHash& archDownload(const itemToUpdate& item) {
  return item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
}

Result<platform::File> download(const itemToUpdate& item, const std::string& destination,
                                const std::string& shownName, uint8_t attempts) {
  using R = Result<platform::File>;
  const urlAndHash& entry = archDownload(item);
  for (;; ++attempts) {
    Result<platform::File> file = Transfer(entry, destination, shownName);
    if (file.err) return file;
    // Hashed from the disk, not from the stream: what counts is what the
    // file holds. Read through the handle that wrote it, which keeps
    // everyone else from changing it until the caller has put it in place.
    Result<std::string> sum = Checksum(file.value());
    if (sum.err) return R::Failed(sum.err);
    if (sum.value() == entry.Hash) return file;
    if (attempts > kRetryLimit) {
      return R::Failed(Fail("A hash do arquivo (" + entry.URL + " / " + shownName +
                            ") não é igual. Remoto: " + entry.Hash + " | Local: " + sum.value()));
    }
    Log("Hash do arquivo local é inválida. Vamos tentar baixar novamente em 30 segundos.");
    clock::Sleep(clock::kRetryPause);
  }
}

}  // namespace pelmoradin
