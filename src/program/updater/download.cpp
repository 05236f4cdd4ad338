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
// line per chunk. The file and the response close when this returns.
Error Transfer(const urlAndHash& entry, const std::string& destination) {
  Result<platform::HttpResponse> response = platform::HttpGet(entry.URL);
  if (response.err) return response.err;
  Result<platform::File> file = platform::Create(destination, platform::kFileMode);
  if (file.err) return file.err;

  WriteProgress progress{&file.value(), response.value().contentLength, 0, destination};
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
  if (copyError) return copyError;
  // On the disk before it is renamed into place: after a power cut the
  // installed item must never be a file of zeros beside a new VERSION.
  if (Error err = platform::Sync(file.value())) return err;
  return platform::Close(file.value());
}

}  // namespace

const urlAndHash& archDownload(const itemToUpdate& item) {
  return item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
}

Error download(const itemToUpdate& item, const std::string& destination, uint8_t attempts) {
  const urlAndHash& entry = archDownload(item);
  for (;; ++attempts) {
    if (Error err = Transfer(entry, destination)) return err;
    // Hashed from the disk, not from the stream: what counts is what the
    // file holds.
    Result<std::string> sum = Checksum(destination);
    if (sum.err) return sum.err;
    if (sum.value() == entry.Hash) return {};
    if (attempts > kRetryLimit) {
      return Fail("A hash do arquivo (" + entry.URL + " / " + destination +
                  ") não é igual. Remoto: " + entry.Hash + " | Local: " + sum.value());
    }
    Log("Hash do arquivo local é inválida. Vamos tentar baixar novamente em 30 segundos.");
    clock::Sleep(clock::kRetryPause);
  }
}

}  // namespace pelmoradin
