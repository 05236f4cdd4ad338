// Only Win32 code: SHA-256 through BCrypt (Windows' CNG provider).
#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "platform/win32.h"

#include <bcrypt.h>

namespace pelmoradin::platform {
namespace {

Error BcryptError(const char* call, NTSTATUS status) {
  return Fail(std::string(call) + ": NTSTATUS 0x" + [&] {
    char hex[16];
    snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
    return std::string(hex);
  }());
}

}  // namespace

void BcryptAlgorithmTraits::Close(Type h) { BCryptCloseAlgorithmProvider(h, 0); }
void BcryptHashTraits::Close(Type h) { BCryptDestroyHash(h); }

Error Sha256Begin(Sha256& sha) {
  // A hash begun before is dropped first: its object lives in `state`. The
  // provider stays open for the next digest: opening one costs more than a
  // small file's hash, and an extraction takes one for each file.
  sha.hash.Reset();
  if (!sha.algorithm.Valid()) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return BcryptError("BCryptOpenAlgorithmProvider", status);
    sha.algorithm.Reset(alg);
    DWORD objectLength = 0;
    ULONG got = 0;
    status = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                               sizeof objectLength, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
      sha.algorithm.Reset();
      return BcryptError("BCryptGetProperty", status);
    }
    sha.state.resize(objectLength);
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(sha.algorithm.Get(), &hash, sha.state.data(),
                                     static_cast<ULONG>(sha.state.size()), nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return BcryptError("BCryptCreateHash", status);
  sha.hash.Reset(hash);
  return {};
}

Error Sha256Update(Sha256& sha, std::string_view data) {
  while (!data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    NTSTATUS status = BCryptHashData(sha.hash.Get(),
                                     reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n,
                                     0);
    if (!BCRYPT_SUCCESS(status)) return BcryptError("BCryptHashData", status);
    data.remove_prefix(n);
  }
  return {};
}

Result<std::string> Sha256Finish(Sha256& sha) {
  std::string digest(32, '\0');
  NTSTATUS status = BCryptFinishHash(sha.hash.Get(),
                                     reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Result<std::string>::Failed(BcryptError("BCryptFinishHash", status));
  }
  return Result<std::string>::Ok(std::move(digest));
}

}  // namespace pelmoradin::platform
