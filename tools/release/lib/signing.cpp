#include "lib/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "lib/files.h"

namespace pelmoradin::release {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// OpenSSL's reason for the last failure, for a message's end.
std::string OpensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

// An encrypted key is refused rather than asked for: the tool never waits
// on a terminal that a script may not have.
int NoPassphrase(char*, int, int, void*) { return -1; }

// P-256 only: the curve that the launcher's verifier (CNG's
// BCRYPT_ECDSA_P256_ALGORITHM) knows, by name, never explicit parameters.
Error CheckP256(const Key& key) {
  char group[64] = "";
  size_t length = 0;
  const bool isEc = EVP_PKEY_get_base_id(key.pkey.get()) == EVP_PKEY_EC;
  if (isEc && EVP_PKEY_get_group_name(key.pkey.get(), group, sizeof group, &length) == 1 &&
      (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0)) {
    return Error{};
  }
  const std::string what = !isEc ? std::string("not an EC key") : group[0] ? std::string("curve ") + group
                                                                           : std::string("no named curve");
  return Fail(key.path + ": not a P-256 key (" + what + "); make one with openssl ecparam -name prime256v1");
}

Error SetKeyId(Key& key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key.pkey.get(), &der);
  if (size <= 0) return Fail(key.path + ": cannot encode its public key: " + OpensslReason());
  unsigned int digestSize = 0;
  const int ok = EVP_Digest(der, static_cast<size_t>(size), key.id.data(), &digestSize, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1 || digestSize != key.id.size()) return Fail(key.path + ": cannot hash its public key");
  return Error{};
}

Result<Key> ReadKey(const std::string& path, bool isPrivate) {
  using R = Result<Key>;
  Result<std::string> pem = ReadFile(path);
  if (pem.err) return R::Failed(pem.err);
  BioPtr bio(BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size())));
  if (!bio) return R::Failed(Fail(path + ": out of memory"));
  Key key;
  key.path = path;
  ERR_clear_error();
  key.pkey.reset(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                           : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key.pkey) {
    return R::Failed(Fail(path + (isPrivate ? ": not an unencrypted PEM private key ("
                                            : ": not a PEM public key (\"PUBLIC KEY\": ") +
                          OpensslReason() + ")"));
  }
  // Checked once the file is seen to hold a private key.
  if (isPrivate) {
    // As ssh does with an identity file: a key that others can read may
    // have been copied, one they can write may have been swapped.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return R::Failed(Fail(path + ": permissions " + mode + " let others read or write the private key; "
                            "chmod 600 " + path));
    }
  }
  if (Error err = CheckP256(key)) return R::Failed(err);
  if (Error err = SetKeyId(key)) return R::Failed(err);
  return R::Ok(std::move(key));
}

Result<std::vector<Key>> ReadKeys(const std::vector<std::string>& paths, bool isPrivate) {
  using R = Result<std::vector<Key>>;
  if (isPrivate && paths.size() > signature::kMaxEntries) {
    return R::Failed(Fail("at most 16 keys: a signature file holds at most 16 signatures"));
  }
  std::vector<Key> keys;
  for (const std::string& path : paths) {
    Result<Key> key = ReadKey(path, isPrivate);
    if (key.err) return R::Failed(key.err);
    for (const Key& other : keys) {
      if (other.id == key.value().id) {
        return R::Failed(Fail(path + ": the same key as " + other.path + " (key id " +
                              KeyIdHex(other.id) + ")"));
      }
    }
    keys.push_back(std::move(key.value()));
  }
  return R::Ok(std::move(keys));
}

// ECDSA over SHA-256 of the bytes; libcrypto gives a DER ECDSA-Sig-Value,
// the file holds r || s (32 bytes each, big-endian, zero-padded).
Result<signature::Entry> Sign(const Key& key, std::string_view bytes) {
  using R = Result<signature::Entry>;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<unsigned char> der(static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get())));
  size_t derSize = der.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der.data(), &derSize, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return R::Failed(Fail(key.path + ": cannot sign: " + OpensslReason()));
  }
  const unsigned char* at = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(derSize)));
  if (!sig) return R::Failed(Fail(key.path + ": cannot read its own signature: " + OpensslReason()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  signature::Entry entry;
  entry.keyId = key.id;
  if (BN_bn2binpad(r, entry.signature.data(), 32) != 32 ||
      BN_bn2binpad(s, entry.signature.data() + 32, 32) != 32) {
    return R::Failed(Fail(key.path + ": a signature value longer than 32 bytes"));
  }
  return R::Ok(entry);
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// A P-256 public key from an encoded point (0x04 || x || y).
Result<Key> KeyFromPoint(const std::vector<unsigned char>& point, const std::string& path) {
  using R = Result<Key>;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return R::Failed(Fail(path + ": not a P-256 point: " + OpensslReason()));
  }
  Key key;
  key.path = path;
  key.pkey.reset(made);
  if (Error err = SetKeyId(key)) return R::Failed(err);
  return R::Ok(std::move(key));
}

}  // namespace

Result<Key> PublicKeyFromDer(std::string_view der, const std::string& path) {
  using R = Result<Key>;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  Key key;
  key.path = path;
  ERR_clear_error();
  key.pkey.reset(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  if (!key.pkey || at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return R::Failed(Fail(path + ": not a DER public key (" + OpensslReason() + ")"));
  }
  if (Error err = CheckP256(key)) return R::Failed(err);
  if (Error err = SetKeyId(key)) return R::Failed(err);
  return R::Ok(std::move(key));
}

std::string PublicKeyDer(const Key& key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key.pkey.get(), &der);
  if (size <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

// ECDSA public key recovery (SEC 1, 4.1.6), for P-256 whose cofactor is 1:
// R is the point with x = r (r + n would exceed the field for all but a
// negligible share of signatures) and either y; then
//   Q = r^-1 (s R - e G),  e the SHA-256 of the bytes.
Result<Key> RecoverSigner(const signature::Entry& entry, std::string_view manifest, const std::string& path) {
  using R = Result<Key>;
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  unsigned char digest[32];
  unsigned int digestSize = 0;
  if (!group || !ctx ||
      EVP_Digest(manifest.data(), manifest.size(), digest, &digestSize, EVP_sha256(), nullptr) != 1) {
    return R::Failed(Fail("cannot recover the key of a signature: " + OpensslReason()));
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  BnPtr r(BN_bin2bn(entry.signature.data(), 32, nullptr));
  BnPtr s(BN_bin2bn(entry.signature.data() + 32, 32, nullptr));
  BnPtr e(BN_bin2bn(digest, 32, nullptr));
  BnPtr rInverse(BN_new()), u1(BN_new()), u2(BN_new());
  if (!r || !s || !e || !rInverse || !u1 || !u2 || BN_is_zero(r.get()) ||
      !BN_mod_inverse(rInverse.get(), r.get(), order, ctx.get())) {
    return R::Failed(Fail("the signature by key " + KeyIdHex(entry.keyId) + " is not an ECDSA signature"));
  }
  // u1 = -e r^-1, u2 = s r^-1 (mod n): Q = u1 G + u2 R.
  BN_set_negative(e.get(), 1);
  if (BN_mod_mul(u1.get(), e.get(), rInverse.get(), order, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), s.get(), rInverse.get(), order, ctx.get()) != 1) {
    return R::Failed(Fail("cannot recover the key of a signature: " + OpensslReason()));
  }
  for (int odd = 0; odd < 2; ++odd) {
    PointPtr point(EC_POINT_new(group.get())), q(EC_POINT_new(group.get()));
    if (!point || !q || EC_POINT_set_compressed_coordinates(group.get(), point.get(), r.get(), odd, ctx.get()) != 1 ||
        EC_POINT_mul(group.get(), q.get(), u1.get(), point.get(), u2.get(), ctx.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    std::vector<unsigned char> encoded(65);
    if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           ctx.get()) != encoded.size()) {
      ERR_clear_error();
      continue;
    }
    Result<Key> key = KeyFromPoint(encoded, path);
    if (!key.err && key.value().id == entry.keyId && Verifies(key.value(), entry, manifest)) return key;
  }
  return R::Failed(Fail("the signature by key " + KeyIdHex(entry.keyId) + " does not verify over the manifest"));
}

std::string KeyIdHex(const std::array<uint8_t, 32>& id) {
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

Result<Key> ReadPrivateKey(const std::string& path) { return ReadKey(path, true); }
Result<Key> ReadPublicKey(const std::string& path) { return ReadKey(path, false); }

Result<std::vector<Key>> ReadPrivateKeys(const std::vector<std::string>& paths) {
  return ReadKeys(paths, true);
}
Result<std::vector<Key>> ReadPublicKeys(const std::vector<std::string>& paths) {
  return ReadKeys(paths, false);
}

Result<Key> GenerateKeyPair(const std::string& prefix) {
  using R = Result<Key>;
  const std::string keyPath = prefix + ".key";
  const std::string pubPath = prefix + ".pub";
  struct stat st;
  for (const std::string& path : {keyPath, pubPath}) {
    if (lstat(path.c_str(), &st) == 0) return R::Failed(Fail(path + ": exists; a key is never overwritten"));
  }
  Key key;
  key.path = keyPath;
  ERR_clear_error();
  key.pkey.reset(EVP_EC_gen("P-256"));
  if (!key.pkey) return R::Failed(Fail("cannot make a P-256 key: " + OpensslReason()));
  if (Error err = SetKeyId(key)) return R::Failed(err);

  // The private key in the "EC PRIVATE KEY" form that openssl ecparam
  // -genkey writes, the public one as a SubjectPublicKeyInfo.
  BioPtr privatePem(BIO_new(BIO_s_mem()));
  BioPtr publicPem(BIO_new(BIO_s_mem()));
  if (!privatePem || !publicPem ||
      PEM_write_bio_PrivateKey_traditional(privatePem.get(), key.pkey.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicPem.get(), key.pkey.get()) != 1) {
    return R::Failed(Fail("cannot write the key as PEM: " + OpensslReason()));
  }
  auto text = [](BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
  };
  const std::pair<std::string, mode_t> files[] = {{keyPath, 0600}, {pubPath, 0644}};
  const std::string contents[] = {text(privatePem.get()), text(publicPem.get())};
  for (int i = 0; i < 2; ++i) {
    const std::string& path = files[i].first;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, files[i].second));
    Error err = fd.fd < 0 ? SystemError("create", path) : Error{};
    if (!err && fchmod(fd.fd, files[i].second) != 0) err = SystemError("chmod", path);
    if (!err && (write(fd.fd, contents[i].data(), contents[i].size()) != static_cast<ssize_t>(contents[i].size()) ||
                 fsync(fd.fd) != 0)) {
      err = SystemError("write", path);
    }
    if (err) {
      // Half a pair is no use: what this call created goes again.
      if (fd.fd >= 0) unlink(path.c_str());
      if (i == 1) unlink(keyPath.c_str());
      return R::Failed(err);
    }
  }
  return R::Ok(std::move(key));
}

Result<std::string> SignatureFile(const std::vector<Key>& keys, std::string_view manifest) {
  std::vector<signature::Entry> entries;
  for (const Key& key : keys) {
    Result<signature::Entry> entry = Sign(key, manifest);
    if (entry.err) return Result<std::string>::Failed(entry.err);
    entries.push_back(entry.value());
  }
  std::string file = signature::Format(entries);
  // What desktops will read must read back as what was written.
  Result<std::vector<signature::Entry>> back = signature::Parse(file);
  if (back.err || back.value().size() != keys.size()) {
    return Result<std::string>::Failed(Fail("the signature file does not read back: " + back.err.text));
  }
  return Result<std::string>::Ok(std::move(file));
}

bool Verifies(const Key& key, const signature::Entry& entry, std::string_view manifest) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(entry.signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(entry.signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derSize),
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

Result<const Key*> CheckSignatureFile(const std::vector<Key>& keys, std::string_view manifest,
                                      std::string_view file) {
  using R = Result<const Key*>;
  Result<std::vector<signature::Entry>> entries = signature::Parse(file);
  if (entries.err) return R::Failed(entries.err);
  // A signature counts only under the key its id names.
  std::string by;
  for (const signature::Entry& entry : entries.value()) {
    for (const Key& key : keys) {
      if (key.id == entry.keyId && Verifies(key, entry, manifest)) return R::Ok(&key);
    }
    by += (by.empty() ? "" : ", ") + KeyIdHex(entry.keyId);
  }
  return R::Failed(Fail("signature does not match any key (signatures by " + by + ")"));
}

SignatureReport ReportSignature(const std::vector<Key>& keys, std::string_view manifest, bool served,
                                std::string_view file) {
  const std::string name = std::string(kSignatureFileName) + ": ";
  if (!served) return {!keys.empty(), (keys.empty() ? "" : "FAULT ") + name + "unsigned (not served)\n"};
  Result<std::vector<signature::Entry>> entries = signature::Parse(file);
  if (entries.err) return {true, "FAULT " + name + entries.err.text + "\n"};
  if (keys.empty()) {
    std::string by;
    for (const signature::Entry& entry : entries.value()) by += (by.empty() ? "" : ", ") + KeyIdHex(entry.keyId);
    const size_t n = entries.value().size();
    return {false, name + std::to_string(n) + (n == 1 ? " signature" : " signatures") + ", by " + by +
                       " (not checked: no --public-key)\n"};
  }
  Result<const Key*> key = CheckSignatureFile(keys, manifest, file);
  if (key.err) return {true, "FAULT " + name + key.err.text + "\n"};
  return {false, name + "signed by key " + KeyIdHex(key.value()->id) + " (" + key.value()->path + ")\n"};
}

std::string SignedLines(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& key : keys) out += "signed by key " + KeyIdHex(key.id) + " (" + key.path + ")\n";
  return out;
}

}  // namespace pelmoradin::release
