#include "core/resume.h"
#include "core/text.h"
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/faultstep.h"
#include "program/utils/hashthread.h"
#include "program/utils/log.h"
#include "program/utils/write.h"

namespace pelmoradin {
namespace {
constexpr uint8_t kRetryLimit = 3;  // retried while attempts <= 3: five transfers at most
// How often one transfer is taken up again after its body (or the request
// that was to bring the rest) was cut: four tries in all.
constexpr int kResumeLimit = 3;

// What one transfer has put into its file so far. Every byte is hashed as
// it is written, so the file is never read back: the digest goes on across
// a resume and starts again with the file. The hashing runs on a thread of
// its own, while the next bytes arrive (hashthread.h).
struct Received {
  platform::File file;
  HashThread hash;
  uint64_t size = 0;  // written and hashed
  // The validator of the response the file began with (core/resume.h); ""
  // when the transfer cannot be taken up where it stopped.
  std::string ifRange;
  // The whole content's length as that response announced it; -1 when it
  // did not.
  int64_t announced = -1;
};

// Empties the file (created when it is not open yet) for the body of
// `response`, which starts at the content's first byte.
Error StartOver(Received& got, const platform::HttpResponse& response,
                const std::string& destination) {
  if (got.file.IsOpen()) {
    Ignore(platform::Close(got.file), "the file is created anew at once, which shows any fault");
  }
  // Created anew rather than cut back: CreateUnshared both empties it and
  // keeps everyone else from writing to it from its first byte on.
  Result<platform::File> file = platform::CreateUnshared(destination, platform::kFileMode);
  if (file.err) return file.err;
  got.file = std::move(file.value());
  if (Error err = HashBegin(got.hash)) return err;
  got.size = 0;
  got.ifRange = response.gzip ? "" : resume::IfRangeValidator(response.etag, response.lastModified);
  got.announced = response.contentLength;
  return {};
}

// Appends the body of `response` to the file with a progress line per
// chunk that names `shownName`, counting what the file already holds.
Error Receive(Received& got, platform::HttpResponse& response, const std::string& shownName) {
  const int64_t total = response.contentLength < 0
                            ? -1
                            : static_cast<int64_t>(got.size) + response.contentLength;
  WriteProgress progress{&got.file, total, static_cast<int64_t>(got.size), shownName};
  const io::Reader read = [&response](char* buffer, size_t size) {
    return platform::HttpRead(response, buffer, size);
  };
  const io::Writer write = [&progress, &got](std::string_view chunk) {
    Error err = progress.Write(chunk).err;
    if (!err) {
      got.size += chunk.size();
      err = HashAdd(got.hash, chunk);
    }
    FaultStep("download");
    return err;
  };
  const Error copyError = io::Copy(read, write);
  progress.Finish();
  return copyError;
}

// Asks for what the file lacks. `continues` tells whether the answer's body
// is the rest of the content (from got.size on) or the whole of it again.
Result<platform::HttpResponse> AskForTheRest(const std::string& url, const Received& got,
                                             bool& continues) {
  continues = false;
  if (got.ifRange.empty()) return platform::HttpGet(url);
  Result<platform::HttpResponse> answer = platform::HttpGetFrom(url, got.size, got.ifRange);
  if (answer.err) return answer;
  const platform::HttpResponse& r = answer.value();
  continues = resume::Continues({r.status, r.gzip, r.contentRange, got.announced}, got.size);
  // A 200 is the whole content, as a request without a range would have
  // brought it (the content changed, or the server sends no ranges). Any
  // other answer that does not continue the file is asked for again whole.
  if (continues || r.status == 200) return answer;
  return platform::HttpGet(url);
}

// The transfer itself: the body streamed into `destination`, taken up
// again where it stopped when it is cut, with its SHA-256 (lowercase hex)
// computed on the way. The file comes back open, flushed, and shared with
// nobody for writing or deleting (CreateUnshared); the responses close when
// this returns.
Result<platform::File> Transfer(const urlAndHash& entry, const std::string& destination,
                                const std::string& shownName, std::string& sum) {
  using R = Result<platform::File>;
  Result<platform::HttpResponse> response = platform::HttpGet(entry.URL);
  if (response.err) return R::Failed(response.err);
  Received got;
  bool continues = false;
  for (int cuts = 0;;) {
    if (!continues) {
      if (Error err = StartOver(got, response.value(), destination)) return R::Failed(err);
    }
    Error err = Receive(got, response.value(), shownName);
    if (!err) break;
    // A cut is taken up, and so is a request for the rest that is cut in
    // its turn; every other error ends the transfer as it stands.
    for (;;) {
      if (!platform::IsTransferCut(err) || cuts >= kResumeLimit) return R::Failed(err);
      ++cuts;
      Log({"Transferência para", EscapeOutside(shownName), "interrompida após",
           std::to_string(got.size), "bytes (" + EscapeOutside(err.text) + ").",
           "Vamos retomá-la em 1 segundo."});
      clock::Sleep(clock::kResumePause);
      response = AskForTheRest(entry.URL, got, continues);
      if (!response.err) break;
      err = response.err;
    }
  }
  Result<std::string> digest = HashFinish(got.hash);
  if (digest.err) return R::Failed(digest.err);
  sum = text::HexLower(digest.value());
  // On the disk before it is renamed into place: after a power cut the
  // installed item must never be a file of zeros beside a new VERSION.
  if (Error err = platform::Sync(got.file)) return R::Failed(err);
  return R::Ok(std::move(got.file));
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
    // Hashed as it was written, through the handle that wrote it, which
    // keeps everyone else from changing the file until the caller has put
    // it in place: what was hashed is what the file holds.
    std::string sum;
    Result<platform::File> file = Transfer(entry, destination, shownName, sum);
    if (file.err) return file;
    if (sum == entry.Hash) return file;
    if (attempts > kRetryLimit) {
      return R::Failed(Fail("A hash do arquivo (" + entry.URL + " / " + shownName +
                            ") não é igual. Remoto: " + entry.Hash + " | Local: " + sum));
    }
    Log("Hash do arquivo local é inválida. Vamos tentar baixar novamente em 30 segundos.");
    clock::Sleep(clock::kRetryPause);
  }
}

}  // namespace pelmoradin
