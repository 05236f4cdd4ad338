// The publishing tool's keys and signatures, natively: signatures that its
// own verifier (libcrypto, as the launcher's CNG will) accepts over the
// exact bytes only, the tree that build and sign leave, and what verify
// prints for each kind of served signature file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/build.h"
#include "commands/sign.h"
#include "commands/verify.h"
#include "core/signature.h"
#include "lib/files.h"
#include "lib/signing.h"
#include "scratch_folder.h"

namespace pelmoradin::release {
namespace {

namespace fs = std::filesystem;

class Signing : public ScratchFolder {
 public:
  // A new key pair NAME.key / NAME.pub; the private key.
  Key NewKey(const std::string& name) const {
    Result<Key> key = GenerateKeyPair(Path(name));
    EXPECT_FALSE(key.err) << key.err.text;
    return std::move(key.value());
  }
  Key Public(const std::string& name) const {
    Result<Key> key = ReadPublicKey(Path(name + ".pub"));
    EXPECT_FALSE(key.err) << key.err.text;
    return std::move(key.value());
  }
  std::vector<Key> Publics(std::initializer_list<const char*> names) const {
    std::vector<Key> keys;
    for (const char* name : names) keys.push_back(Public(name));
    return keys;
  }
  std::string SignWith(std::initializer_list<const char*> names, const std::string& bytes) const {
    std::vector<Key> keys;
    for (const char* name : names) {
      Result<Key> key = ReadPrivateKey(Path(std::string(name) + ".key"));
      EXPECT_FALSE(key.err) << key.err.text;
      keys.push_back(std::move(key.value()));
    }
    Result<std::string> file = SignatureFile(keys, bytes);
    EXPECT_FALSE(file.err) << file.err.text;
    return file.value();
  }

};

TEST_F(Signing, KeyPairFiles) {
  const Key key = NewKey("release");
  struct stat st;
  ASSERT_EQ(stat(Path("release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("release.key").rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Read("release.pub").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  // Both files name the same key.
  EXPECT_EQ(Public("release").id, key.id);
  // Never overwritten: the files stay as they were.
  const std::string before = Read("release.key");
  Result<Key> again = GenerateKeyPair(Path("release"));
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.text, Path("release.key") + ": exists; a key is never overwritten");
  EXPECT_EQ(Read("release.key"), before);
  Write("other.pub", "x");
  again = GenerateKeyPair(Path("other"));
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.text, Path("other.pub") + ": exists; a key is never overwritten");
  EXPECT_FALSE(fs::exists(Path("other.key")));
}

TEST_F(Signing, SignaturesHoldForTheExactBytesOnly) {
  NewKey("a");
  NewKey("b");
  const std::string manifest = "{\"version\": 3}\n";
  const std::string file = SignWith({"a", "b"}, manifest);
  Result<std::vector<signature::Entry>> entries = signature::Parse(file);
  ASSERT_FALSE(entries.err) << entries.err.text;
  ASSERT_EQ(entries.value().size(), 2u);
  const Key a = Public("a"), b = Public("b");
  EXPECT_EQ(entries.value()[0].keyId, a.id);
  EXPECT_EQ(entries.value()[1].keyId, b.id);
  EXPECT_TRUE(Verifies(a, entries.value()[0], manifest));
  EXPECT_TRUE(Verifies(b, entries.value()[1], manifest));
  // Another key, another byte (a blank, the final LF), a changed signature.
  EXPECT_FALSE(Verifies(b, entries.value()[0], manifest));
  EXPECT_FALSE(Verifies(a, entries.value()[0], "{\"version\": 4}\n"));
  EXPECT_FALSE(Verifies(a, entries.value()[0], "{\"version\":  3}\n"));
  EXPECT_FALSE(Verifies(a, entries.value()[0], "{\"version\": 3}"));
  signature::Entry changed = entries.value()[0];
  changed.signature[40] ^= 1;
  EXPECT_FALSE(Verifies(a, changed, manifest));
}

TEST_F(Signing, KeysGivenTwiceOrTooMany) {
  NewKey("a");
  fs::copy_file(Path("a.key"), Path("copy.key"));
  Result<std::vector<Key>> keys = ReadPrivateKeys({Path("a.key"), Path("copy.key")});
  ASSERT_TRUE(keys.err);
  EXPECT_EQ(keys.err.text, Path("copy.key") + ": the same key as " + Path("a.key") + " (key id " +
                               KeyIdHex(Public("a").id) + ")");
  keys = ReadPrivateKeys(std::vector<std::string>(17, Path("a.key")));
  ASSERT_TRUE(keys.err);
  EXPECT_EQ(keys.err.text, "at most 16 keys: a signature file holds at most 16 signatures");
  // A public key where a private one is wanted, and the other way round.
  keys = ReadPrivateKeys({Path("a.pub")});
  ASSERT_TRUE(keys.err);
  EXPECT_EQ(keys.err.text.rfind(Path("a.pub") + ": not an unencrypted PEM private key (", 0), 0u) << keys.err.text;
  keys = ReadPublicKeys({Path("a.key")});
  ASSERT_TRUE(keys.err);
  EXPECT_EQ(keys.err.text.rfind(Path("a.key") + ": not a PEM public key (", 0), 0u) << keys.err.text;
}

TEST_F(Signing, WhatVerifySaysOfAServedSignature) {
  NewKey("a");
  NewKey("b");
  NewKey("other");
  const std::string manifest = "{\"version\": 3}\n";
  const std::string signedByA = SignWith({"a"}, manifest);
  const std::string signedByBoth = SignWith({"a", "b"}, manifest);
  const std::string idA = KeyIdHex(Public("a").id), idB = KeyIdHex(Public("b").id);
  struct Case {
    const char* what;
    std::vector<Key> keys;
    std::string manifest;
    bool served;
    std::string file;
    bool fault;
    std::string line;
  };
  Case cases[] = {
      {"key a", Publics({"a"}), manifest, true, signedByBoth, false,
       "version.json.sig: signed by key " + idA + " (" + Path("a.pub") + ")\n"},
      {"key b", Publics({"b"}), manifest, true, signedByBoth, false,
       "version.json.sig: signed by key " + idB + " (" + Path("b.pub") + ")\n"},
      {"another key, then b", Publics({"other", "b"}), manifest, true, signedByBoth, false,
       "version.json.sig: signed by key " + idB + " (" + Path("b.pub") + ")\n"},
      {"an unrelated key", Publics({"other"}), manifest, true, signedByBoth, true,
       "FAULT version.json.sig: signature does not match any key (signatures by " + idA + ", " + idB + ")\n"},
      {"a key that did not sign", Publics({"b"}), manifest, true, signedByA, true,
       "FAULT version.json.sig: signature does not match any key (signatures by " + idA + ")\n"},
      {"manifest changed after signing", Publics({"a"}), "{\"version\": 4}\n", true, signedByA, true,
       "FAULT version.json.sig: signature does not match any key (signatures by " + idA + ")\n"},
      {"unsigned, with keys", Publics({"a"}), manifest, false, "", true,
       "FAULT version.json.sig: unsigned (not served)\n"},
      {"unsigned, without keys", {}, manifest, false, "", false, "version.json.sig: unsigned (not served)\n"},
      {"signed, without keys", {}, manifest, true, signedByBoth, false,
       "version.json.sig: 2 signatures, by " + idA + ", " + idB + " (not checked: no --public-key)\n"},
      {"malformed, with keys", Publics({"a"}), manifest, true, signedByA + "\n", true,
       "FAULT version.json.sig: malformed signature file: line 3\n"},
      {"malformed, without keys", {}, manifest, true, "<html>404</html>\n", true,
       "FAULT version.json.sig: malformed signature file: line 1\n"},
  };
  for (const Case& c : cases) {
    const SignatureReport report = ReportSignature(c.keys, c.manifest, c.served, c.file);
    EXPECT_EQ(report.fault, c.fault) << c.what;
    EXPECT_EQ(report.line, c.line) << c.what;
  }
}

TEST_F(Signing, SignatureUrlKeepsTheQuery) {
  EXPECT_EQ(SignatureUrl("https://h/app/version.json"), "https://h/app/version.json.sig");
  EXPECT_EQ(SignatureUrl("https://h/version.json?v=41"), "https://h/version.json.sig?v=41");
}

TEST_F(Signing, BuildSignsTheVersionJsonItWrites) {
  NewKey("a");
  NewKey("b");
  Write("release/app.jar", "jar");
  std::string log;
  ASSERT_FALSE(release::Build({"5", "https://updates.example", "", Path("release"), Path("out"),
                               {Path("a.key"), Path("b.key")}},
                              log));
  const std::string manifest = Read("out/version.json");
  EXPECT_FALSE(ReportSignature(Publics({"a"}), manifest, true, Read("out/version.json.sig")).fault);
  EXPECT_FALSE(ReportSignature(Publics({"b"}), manifest, true, Read("out/version.json.sig")).fault);
  EXPECT_NE(log.find("signed by key " + KeyIdHex(Public("a").id) + " (" + Path("a.key") + ")\n" +
                     "signed by key " + KeyIdHex(Public("b").id) + " (" + Path("b.key") + ")\n"),
            std::string::npos)
      << log;
  // Without keys: no signature file.
  ASSERT_FALSE(release::Build({"5", "https://updates.example", "", Path("release"), Path("plain"), {}}, log));
  EXPECT_FALSE(fs::exists(Path("plain/version.json.sig")));
  // A key that cannot be read: nothing written.
  Error err = release::Build({"5", "https://updates.example", "", Path("release"), Path("none"),
                              {Path("a.key"), Path("a.pub")}},
                             log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text.rfind(Path("a.pub") + ": not an unencrypted PEM private key", 0), 0u) << err.text;
  EXPECT_FALSE(fs::exists(Path("none")));
}

TEST_F(Signing, SignReplacesTheSignatureInOneRename) {
  NewKey("old");
  NewKey("new");
  Write("release/app.jar", "jar");
  std::string log;
  ASSERT_FALSE(release::Build({"5", "https://updates.example", "", Path("release"), Path("out"),
                               {Path("old.key")}},
                              log));
  struct stat before, after;
  ASSERT_EQ(stat(Path("out/version.json.sig").c_str(), &before), 0);
  log.clear();
  ASSERT_FALSE(SignTree({Path("old.key"), Path("new.key")}, Path("out/"), log));
  EXPECT_EQ(log, "signing version 5 (" + Path("out") + "/version.json), 1 item:\n  update app.jar sha256 " +
                     Sha256Hex("jar") + "\n" + "signed by key " + KeyIdHex(Public("old").id) + " (" + Path("old.key") + ")\n" +
                     "signed by key " + KeyIdHex(Public("new").id) + " (" + Path("new.key") + ")\n" +
                     "wrote " + Path("out") + "/version.json.sig (version 5, 2 signatures)\n");
  ASSERT_EQ(stat(Path("out/version.json.sig").c_str(), &after), 0);
  // A new file renamed over the old one, readable like the rest of the tree,
  // and nothing left beside it.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  Result<std::vector<std::string>> names = ListFolder(Path("out"));
  ASSERT_FALSE(names.err);
  EXPECT_EQ(names.value(), (std::vector<std::string>{"items", "version.json", "version.json.sig"}));
  const std::string manifest = Read("out/version.json");
  EXPECT_FALSE(ReportSignature(Publics({"new"}), manifest, true, Read("out/version.json.sig")).fault);
  EXPECT_FALSE(ReportSignature(Publics({"old"}), manifest, true, Read("out/version.json.sig")).fault);

  // A version.json the launcher refuses is never signed; the file stays.
  const std::string signature = Read("out/version.json.sig");
  fs::remove(Path("out/version.json"));
  Write("out/version.json", "{\"version\": 1.5}");
  log.clear();
  Error err = SignTree({Path("new.key")}, Path("out"), log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text.rfind(Path("out") + "/version.json: the launcher cannot decode it: ", 0), 0u) << err.text;
  EXPECT_EQ(Read("out/version.json.sig"), signature);
  EXPECT_EQ(log, "");
}

// A private key file others may read or write is refused as ssh refuses
// one; the owner's own bits do not matter.
TEST_F(Signing, PrivateKeysOthersCanReachAreRefused) {
  NewKey("a");
  const struct {
    mode_t mode;
    bool refused;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true}, {0604, true},
               {0620, true},  {0602, true},  {0644, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(Path("a.key").c_str(), c.mode), 0);
    Result<Key> key = ReadPrivateKey(Path("a.key"));
    EXPECT_EQ(static_cast<bool>(key.err), c.refused) << std::oct << c.mode;
    if (c.refused) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(key.err.text, Path("a.key") + ": permissions " + mode +
                                  " let others read or write the private key; chmod 600 " + Path("a.key"));
    }
  }
  // A public key is public.
  ASSERT_EQ(chmod(Path("a.pub").c_str(), 0666), 0);
  EXPECT_FALSE(ReadPublicKey(Path("a.pub")).err);
}

// The key of a signature, recovered from it alone, is the key that made it:
// how a site made before sites kept their keys learns them.
TEST_F(Signing, TheSignersKeyIsRecoveredFromItsSignature) {
  for (const char* name : {"a", "b", "c", "d"}) {
    NewKey(name);
    const std::string bytes = std::string("{\"version\": 1, \"files\": []} by ") + name;
    Result<std::vector<signature::Entry>> entries = signature::Parse(SignWith({name}, bytes));
    ASSERT_FALSE(entries.err);
    Result<Key> key = RecoverSigner(entries.value()[0], bytes, "policy");
    ASSERT_FALSE(key.err) << key.err.text;
    EXPECT_EQ(key.value().id, Public(name).id);
    EXPECT_EQ(PublicKeyDer(key.value()), PublicKeyDer(Public(name)));
    // Other bytes: no key that id names verifies them.
    Result<Key> wrong = RecoverSigner(entries.value()[0], bytes + " ", "policy");
    ASSERT_TRUE(wrong.err);
    EXPECT_EQ(wrong.err.text, "the signature by key " + KeyIdHex(Public(name).id) +
                                  " does not verify over the manifest");
  }
}

}  // namespace
}  // namespace pelmoradin::release
