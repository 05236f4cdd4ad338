#include "files.h"
#include "core/io.h"
#include "core/text.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace pelmoradin::release {
namespace {

constexpr size_t kChunk = io::kChunk;

std::string Hex(const unsigned char* digest, unsigned int size) {
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Error SystemError(const std::string& what, const std::string& path) {
  return Fail(what + ": " + path + ": " + std::strerror(errno));
}

Result<std::string> Sha256File(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::Failed(SystemError("open", path));
  FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Result<std::string>::Failed(Fail("sha256: cannot start a digest"));
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::Failed(SystemError("read", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return Result<std::string>::Ok(Hex(digest, size));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::Failed(SystemError("open", path));
  FdCloser closer{fd};
  std::string out;
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::Failed(SystemError("read", path));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return Result<std::string>::Ok(std::move(out));
}

namespace {

Error WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error{};
}

}  // namespace

Error WriteFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("create", path);
  FdCloser closer{fd};
  if (Error err = WriteAll(fd, data.data(), data.size(), path)) return err;
  return Error{};
}

Error CopyFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SystemError("open", from);
  FdCloser inCloser{in};
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return SystemError("create", to);
  FdCloser outCloser{out};
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", from);
    }
    if (n == 0) break;
    if (Error err = WriteAll(out, buffer.data(), static_cast<size_t>(n), to)) return err;
  }
  return Error{};
}

Error LinkOrCopy(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return Error{};
  return CopyFile(from, to);
}

Result<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return Result<std::vector<std::string>>::Failed(SystemError("open folder", path));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int readErrno = errno;
  closedir(dir);
  if (readErrno != 0) {
    errno = readErrno;
    return Result<std::vector<std::string>>::Failed(SystemError("read folder", path));
  }
  std::sort(names.begin(), names.end());
  return Result<std::vector<std::string>>::Ok(std::move(names));
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace pelmoradin::release
