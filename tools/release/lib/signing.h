// Release keys and signatures of the publishing tool (OpenSSL's libcrypto):
// ECDSA over P-256 with SHA-256, keys as ordinary PEM files, signatures in
// the signature file the core reads and writes (core/signature.h).
//
// Keys are what the openssl command line writes:
//   openssl ecparam -name prime256v1 -genkey -noout -out release.key
//       "EC PRIVATE KEY" (a PKCS#8 "PRIVATE KEY" is read too)
//   openssl ec -in release.key -pubout -out release.pub
//       "PUBLIC KEY" (SubjectPublicKeyInfo)
// A key's id is the SHA-256 of its DER SubjectPublicKeyInfo, the same as
//   openssl ec -in release.key -pubout -outform DER | sha256sum
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/signature.h"

namespace pelmoradin::release {

inline constexpr const char* kSignatureFileName = "version.json.sig";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A P-256 key read from a file: a private one signs, a public one verifies.
struct Key {
  std::string path;  // where it was read from, for messages
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  std::array<uint8_t, 32> id{};
};

// The key's id as 64 lowercase hex digits.
std::string KeyIdHex(const std::array<uint8_t, 32>& id);

// Reads a private key (PEM, unencrypted). Errors: "<path>: not a PEM
// private key (...)", "<path>: not a P-256 key (...)"; a key file that
// others may read or write is refused as ssh refuses one, since whoever
// reads it can sign releases every desktop takes ("<path>: permissions
// 0644 let others read or write the private key; chmod 600 <path>").
Result<Key> ReadPrivateKey(const std::string& path);

// Reads a public key (PEM "PUBLIC KEY"). Errors as ReadPrivateKey's.
Result<Key> ReadPublicKey(const std::string& path);

// A public key from its DER SubjectPublicKeyInfo (as a site's policy keeps
// it), and back; `path` names where it came from in messages.
Result<Key> PublicKeyFromDer(std::string_view der, const std::string& path);
std::string PublicKeyDer(const Key& key);

// The public key that made a signature over these bytes, recovered from
// the signature itself (ECDSA lets two points qualify; the one whose id the
// entry names and that verifies is it). A site made before sites kept
// their keys learns them so from its newest release.
Result<Key> RecoverSigner(const signature::Entry& entry, std::string_view manifest, const std::string& path);

// Reads each key file, refusing a key given twice (under two names too:
// the same key id) and, to sign with, more than 16 keys.
Result<std::vector<Key>> ReadPrivateKeys(const std::vector<std::string>& paths);
Result<std::vector<Key>> ReadPublicKeys(const std::vector<std::string>& paths);

// A new P-256 key pair as PREFIX.key (PEM "EC PRIVATE KEY", mode 0600) and
// PREFIX.pub (PEM "PUBLIC KEY"); neither may exist already. Gives the key.
Result<Key> GenerateKeyPair(const std::string& prefix);

// The signature file for these bytes, one signature by each key.
Result<std::string> SignatureFile(const std::vector<Key>& keys, std::string_view manifest);

// Whether one signature verifies under a public key, over these bytes.
bool Verifies(const Key& key, const signature::Entry& entry, std::string_view manifest);

// What a desktop with these keys makes of a manifest and its signature
// file: fine when some key verifies the signature under that key's id.
// Errors: the core's "malformed signature file: ..." and "signature does
// not match any key (signatures by <id>, ...)".
Result<const Key*> CheckSignatureFile(const std::vector<Key>& keys, std::string_view manifest,
                                      std::string_view file);

// What `verify` says of the signature file served beside a manifest: one
// line (ending in LF) and whether it is a fault. With keys it checks as a
// desktop with those keys does; without, it says whether one is there.
// `served` false: the server has none (404).
struct SignatureReport {
  bool fault = false;
  std::string line;
};
SignatureReport ReportSignature(const std::vector<Key>& keys, std::string_view manifest, bool served,
                                std::string_view file);

// The signing lines of the log: "signed by key <id> (<path>)" for each.
std::string SignedLines(const std::vector<Key>& keys);

}  // namespace pelmoradin::release
