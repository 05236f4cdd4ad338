#include "verify.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io.h"
#include "files.h"
#include "signing.h"
#include "publish.h"
#include "core/zip.h"
#include "core/text.h"

namespace pelmoradin::release {
namespace {

constexpr size_t kMaxManifest = 16 * 1024 * 1024;

bool IsHash(const std::string& h) {
  if (h.size() != 64) return false;
  for (const char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Where a body goes: memory (the manifest) or a file (an item), with its
// SHA-256 counted on the way.
struct Sink {
  std::string memory;
  FILE* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  uint64_t size = 0;
  bool tooLarge = false;
  long status = 0;  // the last answer's HTTP status
};

size_t OnBody(char* data, size_t one, size_t n, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t len = one * n;
  sink.size += len;
  if (sink.digest) EVP_DigestUpdate(sink.digest, data, len);
  if (sink.file) return fwrite(data, 1, len, sink.file);
  if (sink.memory.size() + len > kMaxManifest) {
    sink.tooLarge = true;
    return 0;
  }
  sink.memory.append(data, len);
  return len;
}

// A GET as the launcher makes it: redirects followed (10 requests in all),
// gzip asked for and decoded. Unlike the launcher, a status other than 200
// is a fault: a desktop would store an error page and fail its hash.
Error Get(const std::string& target, const VerifyOptions& options, Sink& sink) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl: cannot start");
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  if (!options.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.caFile.c_str());
  const CURLcode rc = curl_easy_perform(curl.get());
  if (sink.tooLarge) return Fail("GET " + target + ": larger than 16 MiB, not a manifest");
  if (rc != CURLE_OK) {
    return Fail("GET " + target + ": " + (message[0] ? message : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  sink.status = status;
  if (status != 200) return Fail("GET " + target + ": status " + std::to_string(status));
  return Error{};
}

// Fetches one item into a scratch file and checks its hash and, for a
// folder, its archive.
Error CheckItem(const itemToUpdate& item, const VerifyOptions& options, const std::string& scratch,
                uint64_t& size) {
  const urlAndHash& chosen =
      item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
  Sink sink;
  sink.file = fopen(scratch.c_str(), "wbe");
  if (!sink.file) return SystemError("create", scratch);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  sink.digest = digest.get();
  Error err = Get(chosen.URL, options, sink);
  if (fclose(sink.file) != 0 && !err) err = SystemError("write", scratch);
  size = sink.size;
  if (err) return err;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdSize = 0;
  EVP_DigestFinal_ex(digest.get(), md, &mdSize);
  const std::string got = text::HexLower(std::string_view(reinterpret_cast<const char*>(md), mdSize));
  if (got != chosen.Hash) return Fail("hash differs: manifest " + chosen.Hash + ", served " + got);
  if (item.Folder) return CheckArchive(scratch, item.Name);
  return Error{};
}

// One line at a time, so that a long check shows its progress.
void Print(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

// Fetches the signature file beside the manifest, as a desktop with release
// keys does right after the manifest, and prints what it makes of it (see
// ReportSignature); 1 for a fault, else 0.
int CheckServedSignature(const std::string& manifestUrl, const std::string& manifest,
                         const std::vector<Key>& keys, const VerifyOptions& options, std::FILE* out) {
  Sink sink;
  const Error err = Get(SignatureUrl(manifestUrl), options, sink);
  const bool missing = err && sink.status == 404;
  if (err && !missing) {
    Print(out, std::string("FAULT ") + kSignatureFileName + ": " + err.text + "\n");
    return 1;
  }
  const SignatureReport report = ReportSignature(keys, manifest, !missing, sink.memory);
  Print(out, report.line);
  return report.fault ? 1 : 0;
}

}  // namespace

Error CheckManifestItem(const itemToUpdate& item) {
  const bool known = item.Action == "update" || item.Action == "updateLauncher" ||
                     item.Action == "remove";
  if (!known) return Fail("action \"" + item.Action + "\" is not one the launcher carries out");
  if (item.Action != "updateLauncher") {
    if (Error err = CheckItemName(item.Name)) return Fail("name refused: " + err.text);
  }
  if (item.Action == "remove") return Error{};
  if (item.Action == "updateLauncher" && item.Folder) {
    return Fail("a launcher cannot be a folder");
  }
  const urlAndHash& chosen =
      item.Download.Multiarch.URL.empty() ? item.Download.Amd64 : item.Download.Multiarch;
  if (chosen.URL.compare(0, 8, "https://") != 0) {
    return Fail("URL \"" + chosen.URL + "\" is not https");
  }
  if (!IsHash(chosen.Hash)) {
    return Fail("hash \"" + chosen.Hash + "\" is not 64 lowercase hex digits");
  }
  return Error{};
}

Error CheckArchive(const std::string& zipPath, const std::string& folderName) {
  const int fd = open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", zipPath);
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  struct stat st;
  if (fstat(fd, &st) != 0) return SystemError("stat", zipPath);
  const zip::ReadAt readAt = [fd](uint64_t offset, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) return Result<size_t>::Failed(Fail("read failed"));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return Result<size_t>::Ok(got);
  };
  Result<std::vector<zip::Entry>> entries = zip::ReadDirectory(readAt, static_cast<uint64_t>(st.st_size));
  if (entries.err) return entries.err;
  // A destination as a desktop has it: the folder under a home directory.
  const std::string destination = "C:\\home\\" + folderName;
  std::vector<char> buffer(io::kChunk);
  for (const zip::Entry& entry : entries.value()) {
    Result<std::string> where = zip::ExtractionPath(destination, entry.name);
    if (where.err) return where.err;
    if (zip::ModeOf(entry).isDir) continue;
    Result<zip::EntryReader> reader = zip::OpenEntry(readAt, entry);
    if (reader.err) return Fail(entry.name + ": " + reader.err.text);
    for (;;) {
      Result<size_t> n = zip::ReadEntry(reader.value(), buffer.data(), buffer.size());
      if (n.err) return Fail(entry.name + ": " + n.err.text);
      if (n.value() == 0) break;
    }
  }
  return Error{};
}

std::string SignatureUrl(const std::string& manifestUrl) {
  const size_t query = manifestUrl.find_first_of("?#");
  if (query == std::string::npos) return manifestUrl + ".sig";
  return manifestUrl.substr(0, query) + ".sig" + manifestUrl.substr(query);
}

int Verify(const VerifyOptions& options, std::FILE* out) {
  Result<std::string> base = CheckBaseUrl(options.baseUrl);
  if (base.err) {
    Print(out, "FAULT " + base.err.text + "\n");
    return 1;
  }
  Result<std::vector<Key>> keys = ReadPublicKeys(options.publicKeys);
  if (keys.err) {
    Print(out, "FAULT --public-key " + keys.err.text + "\n");
    return 1;
  }
  const std::string manifestUrl = base.value() + "/version.json";
  Sink sink;
  if (Error err = Get(manifestUrl, options, sink)) {
    Print(out, "FAULT version.json: " + err.text + "\n");
    return 1;
  }
  Result<newVersion> manifest = DecodeManifest(sink.memory);
  if (manifest.err) {
    Print(out, "FAULT version.json: the launcher cannot decode it: " + manifest.err.text + "\n");
    return 1;
  }
  Print(out, "version.json: version " + std::to_string(manifest.value().Version) + ", " +
                 std::to_string(manifest.value().Files.size()) + " items\n");
  int faults = CheckServedSignature(manifestUrl, sink.memory, keys.value(), options, out);

  // Items go through one scratch file, so memory stays flat in their size.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmoradin-verify-XXXXXX";
  const int scratchFd = mkstemp(scratch.data());
  if (scratchFd < 0) {
    Print(out, "FAULT cannot create a scratch file: " + SystemError("mkstemp", scratch).text + "\n");
    return 1;
  }
  close(scratchFd);

  uint64_t total = 0;
  for (const itemToUpdate& item : manifest.value().Files) {
    std::string label = item.Action + " " + item.Name + (item.Folder ? " (folder)" : "");
    Error err = CheckManifestItem(item);
    uint64_t size = 0;
    if (!err && item.Action != "remove") err = CheckItem(item, options, scratch, size);
    total += size;
    if (err) {
      ++faults;
      Print(out, "FAULT " + label + ": " + err.text + "\n");
    } else if (item.Action == "remove") {
      Print(out, "ok    " + label + "\n");
    } else {
      Print(out, "ok    " + label + ": " + std::to_string(size) + " bytes, sha256 matches" +
                     (item.Folder ? ", archive extracts" : "") + "\n");
    }
  }
  unlink(scratch.c_str());
  Print(out, std::to_string(manifest.value().Files.size()) + " items, " + std::to_string(total) +
                 " bytes fetched, " + std::to_string(faults) + (faults == 1 ? " fault\n" : " faults\n"));
  return faults;
}

}  // namespace pelmoradin::release
