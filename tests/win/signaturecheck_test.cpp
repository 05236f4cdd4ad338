// ECDSA P-256 verification through Windows' provider, and the launcher's
// check of a manifest against its signature file, with vectors made by
// openssl (the release tool's library):
//   openssl ecparam -name prime256v1 -genkey -noout -out a.key   (and b.key)
//   openssl ec -in a.key -pubout -outform DER | sha256sum        (key id)
//   openssl dgst -sha256 -sign a.key MESSAGE                     (DER r, s)
// Only the public halves and the signatures are kept here.
#include <gtest/gtest.h>

#include <string>

#include "core/signature.h"
#include "core/text.h"
#include "program/updater/updater.h"

namespace pelmoradin {
namespace {

constexpr std::string_view kMessage = "{\"version\": 7, \"files\": []}\n";

struct Vector {
  const char* id;
  const char* point;
  const char* signature;  // r || s by openssl
  const char* otherS;     // r || (n - s): the other signature ECDSA accepts for the same r
};
const Vector kA = {
    "61447cc2356e6789efeeeefa8c4de7cdfbb53ea947d998b55c0f07b79301a6d8",
    "0410a2dfbb71b43eddbf3287359eb5031c41e2bfca438332934ccd487d2744f6033ec6dd479c539c3b4f6a8078dd73"
    "034a74d0e89841597010f9f0930aa4398bfe",
    "0a490c8a807ea92b5e019fbf0fcbd624a6655c71cbc72a1162a2d5fed88a0a5759b7f217a86833dd13cdb9caa3750e"
    "319b878d4345f5294403e3cab36648add1",
    "0a490c8a807ea92b5e019fbf0fcbd624a6655c71cbc72a1162a2d5fed88a0a57a6480de75797cc23ec3246355c8af1"
    "ce215f6d6a61227540efd6000f961a7780",
};
const Vector kB = {
    "c3ed34271673700ea268cb0cd2893d6d9bb853f55f02f8fa62bfd702cb5f0646",
    "04bfe7b69ccd05dc624086b4f87bfa5011d64dd4839b8e2a0e5a690dc1c8eb02526b7583daf6e6a7ef008601a5797c"
    "4554a5683e450d847a1e2a44f072ed6d70c5",
    "5c727d0b8b591c570db1a24370f9ffe44407207419226766f6c4f6e8e760b81bd08bd7f3fc3051a4a2d3c225dc8b02"
    "88813c66e212b90be387cb0deb1ac18e0a",
    "5c727d0b8b591c570db1a24370f9ffe44407207419226766f6c4f6e8e760b81b2f74280b03cfae5c5d2c3dda2374fd"
    "773baa93cb945e92a16beebcd7e1a19747",
};

template <size_t N>
std::array<uint8_t, N> Bytes(std::string_view hex) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(hex.size(), 2 * N);
  for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

ReleaseKey Key(const Vector& v) { return {Bytes<32>(v.id), Bytes<65>(v.point)}; }

std::string Digest(std::string_view bytes) {
  platform::Sha256 sha;
  EXPECT_FALSE(platform::Sha256Begin(sha));
  EXPECT_FALSE(platform::Sha256Update(sha, bytes));
  Result<std::string> digest = platform::Sha256Finish(sha);
  EXPECT_FALSE(digest.err) << digest.err.text;
  return digest.value();
}

std::array<uint8_t, 64> Flipped(std::array<uint8_t, 64> signature, size_t byte) {
  signature[byte] ^= 0x01;
  return signature;
}

TEST(VerifyP256, AcceptsOnlyTheKeysOwnSignatureOverTheseBytes) {
  const std::string digest = Digest(kMessage);
  std::string otherMessage(kMessage);
  otherMessage[12] = '8';  // "version": 8
  struct Case {
    const char* what;
    const Vector& key;
    std::array<uint8_t, 64> signature;
    std::string digest;
    bool verifies;
  } cases[] = {
      {"a's signature under a", kA, Bytes<64>(kA.signature), digest, true},
      {"b's signature under b", kB, Bytes<64>(kB.signature), digest, true},
      // Both s and n - s verify: ECDSA itself accepts either (CNG documents
      // no low-s rule; under Wine this shows Wine's provider, not CNG's).
      // Nothing here keys on a signature's bytes, so the second form gains
      // a forger nothing.
      {"a's signature with n - s", kA, Bytes<64>(kA.otherS), digest, true},
      {"b's signature with n - s", kB, Bytes<64>(kB.otherS), digest, true},
      {"a's signature under b", kB, Bytes<64>(kA.signature), digest, false},
      {"b's signature under a", kA, Bytes<64>(kB.signature), digest, false},
      {"a bit of r flipped", kA, Flipped(Bytes<64>(kA.signature), 31), digest, false},
      {"a bit of s flipped", kA, Flipped(Bytes<64>(kA.signature), 40), digest, false},
      {"other bytes", kA, Bytes<64>(kA.signature), Digest(otherMessage), false},
      {"all zero", kA, std::array<uint8_t, 64>{}, digest, false},
  };
  for (const Case& c : cases) {
    Result<bool> verified = platform::VerifyP256(Key(c.key).point, c.digest, c.signature);
    // A signature that does not verify is a plain no, not a failure.
    ASSERT_FALSE(verified.err) << c.what << ": " << verified.err.text;
    EXPECT_EQ(verified.value(), c.verifies) << c.what;
  }
}

TEST(VerifyP256, RefusesAPointOffTheCurve) {
  std::array<uint8_t, 65> point = Key(kA).point;
  point[64] ^= 0x01;  // y no longer matches x
  Result<bool> verified = platform::VerifyP256(point, Digest(kMessage), Bytes<64>(kA.signature));
  EXPECT_TRUE(verified.err || !verified.value());
}

// A signature file line for this key id and signature.
signature::Entry Line(const char* id, const char* signatureHex) {
  return {Bytes<32>(id), Bytes<64>(signatureHex)};
}

TEST(ManifestSignature, SomeCompiledInKeyMustHaveSignedTheExactBytes) {
  const std::vector<ReleaseKey> both = {Key(kA), Key(kB)};
  const std::vector<ReleaseKey> onlyB = {Key(kB)};
  std::string changed(kMessage);
  changed.insert(changed.size() - 1, " ");  // the same JSON, other bytes
  struct Case {
    const char* what;
    const std::vector<ReleaseKey>& keys;
    std::string manifest;
    std::string file;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"signed by a", both, std::string(kMessage), signature::Format({Line(kA.id, kA.signature)}),
       nullptr},
      {"signed by b", both, std::string(kMessage), signature::Format({Line(kB.id, kB.signature)}),
       nullptr},
      {"a and b, the program holds b", onlyB, std::string(kMessage),
       signature::Format({Line(kA.id, kA.signature), Line(kB.id, kB.signature)}), nullptr},
      {"a only, the program holds b", onlyB, std::string(kMessage),
       signature::Format({Line(kA.id, kA.signature)}), kErrSignatureNoKey},
      // a's valid signature filed under b's id: a signature counts under
      // the key its line names only.
      {"a's signature under b's id", both, std::string(kMessage),
       signature::Format({Line(kB.id, kA.signature)}), kErrSignatureNoKey},
      {"manifest changed after signing", both, changed,
       signature::Format({Line(kA.id, kA.signature), Line(kB.id, kB.signature)}), kErrSignatureNoKey},
      {"a bit of the signature flipped", both, std::string(kMessage),
       signature::Format({{Bytes<32>(kA.id), Flipped(Bytes<64>(kA.signature), 63)}}),
       kErrSignatureNoKey},
      {"not a signature file", both, std::string(kMessage), "<html>not found</html>",
       kErrSignatureMalformed},
      {"empty", both, std::string(kMessage), "", kErrSignatureMalformed},
      {"upper case", both, std::string(kMessage),
       text::AsciiUpper(signature::Format({Line(kA.id, kA.signature)})), kErrSignatureMalformed},
  };
  for (const Case& c : cases) {
    Error err = checkManifestSignature(c.keys, c.manifest, c.file);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.what << ": " << err.text;
    } else {
      EXPECT_EQ(err.text, c.error) << c.what;
      EXPECT_EQ(err.code, kSignatureRefused) << c.what;
    }
  }
}

}  // namespace
}  // namespace pelmoradin
