// Only Win32 code: ECDSA P-256 verification through BCrypt (Windows' CNG).
//
// CNG takes the public key as a BCRYPT_ECCPUBLIC_BLOB: a BCRYPT_ECCKEY_BLOB
// header (the P-256 public magic, 32 bytes per coordinate) followed by X and
// Y, big-endian: the uncompressed point without its 0x04 prefix. It verifies
// a signature given as r || s over a digest the caller made, with no
// padding info for ECDSA.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32.h"

#include <bcrypt.h>

namespace pelmoradin::platform {
namespace {

// The public key object; used in this file only.
struct BcryptKeyTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { BCryptDestroyKey(h); }
};

// BCryptVerifySignature's answer for a signature that does not verify.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

Error BcryptError(const char* call, NTSTATUS status) {
  char hex[16];
  snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
  return Fail(std::string(call) + ": NTSTATUS 0x" + hex);
}

}  // namespace

Result<bool> VerifyP256(const std::array<uint8_t, 65>& point, std::string_view digest,
                        const std::array<uint8_t, 64>& signature) {
  using R = Result<bool>;
  constexpr size_t kCoordinate = 32;
  if (point[0] != 0x04 || digest.size() != 32) {
    return R::Failed(Fail("VerifyP256: not an uncompressed point or not a SHA-256 digest"));
  }
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return R::Failed(BcryptError("BCryptOpenAlgorithmProvider", status));
  Handle<BcryptAlgorithmTraits> algorithm(alg);

  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate];
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = kCoordinate;
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, point.data() + 1, 2 * kCoordinate);  // X then Y
  BCRYPT_KEY_HANDLE key = nullptr;
  status = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0);
  if (!BCRYPT_SUCCESS(status)) return R::Failed(BcryptError("BCryptImportKeyPair", status));
  Handle<BcryptKeyTraits> held(key);

  unsigned char hash[32];
  unsigned char rs[64];
  std::memcpy(hash, digest.data(), sizeof hash);
  std::memcpy(rs, signature.data(), sizeof rs);
  status = BCryptVerifySignature(key, nullptr, hash, sizeof hash, rs, sizeof rs, 0);
  if (status == kInvalidSignature) return R::Ok(false);
  if (!BCRYPT_SUCCESS(status)) return R::Failed(BcryptError("BCryptVerifySignature", status));
  return R::Ok(true);
}

}  // namespace pelmoradin::platform
