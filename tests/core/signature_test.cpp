#include "core/signature.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmoradin {
namespace {

// Key ids and signatures written out as hex by hand: bytes `first`,
// first + 1, ... so that every byte's place is checked on reading.
std::string HexRun(int first, int count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < count; ++i) {
    const int b = (first + i) & 0xff;
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

const std::string kHead = "pelmoradin-signatures 1\n";
const std::string kId1 = HexRun(0x00, 32);
const std::string kId2 = HexRun(0x20, 32);
const std::string kSig1 = HexRun(0x80, 64);
const std::string kSig2 = HexRun(0xc0, 64);

std::string Line(const std::string& id, const std::string& sig) {
  return "ecdsa-p256-sha256 " + id + " " + sig + "\n";
}

// n signature lines with distinct key ids.
std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += Line(HexRun(i, 32), kSig1);
  return out;
}

TEST(SignatureFile, ReadsEveryByteInPlace) {
  Result<std::vector<signature::Entry>> r = signature::Parse(kHead + Line(kId1, kSig1) + Line(kId2, kSig2));
  ASSERT_FALSE(r.err) << r.err.text;
  ASSERT_EQ(r.value().size(), 2u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(r.value()[0].keyId[i], i);
    EXPECT_EQ(r.value()[1].keyId[i], 0x20 + i);
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(r.value()[0].signature[i], 0x80 + i);
    EXPECT_EQ(r.value()[1].signature[i], (0xc0 + i) & 0xff);
  }
}

struct Case {
  const char* what;
  std::string file;
  const char* error;  // nullptr: accepted
};

TEST(SignatureFile, Table) {
  const std::string line1 = Line(kId1, kSig1);
  const Case cases[] = {
      {"one signature", kHead + line1, nullptr},
      {"two signatures", kHead + line1 + Line(kId2, kSig2), nullptr},
      {"sixteen signatures", kHead + Lines(16), nullptr},
      {"seventeen signatures", kHead + Lines(17), "malformed signature file: more than 16 signatures"},
      {"empty file", "", "malformed signature file: no line feed at the end"},
      {"header only", kHead, "malformed signature file: no signature"},
      {"missing header", line1, "malformed signature file: line 1"},
      {"other version", "pelmoradin-signatures 2\n" + line1, "malformed signature file: line 1"},
      {"header with a blank after it", "pelmoradin-signatures 1 \n" + line1,
       "malformed signature file: line 1"},
      {"CRLF", "pelmoradin-signatures 1\r\n" + line1, "malformed signature file: line 1"},
      {"CRLF on a signature line", kHead + line1.substr(0, line1.size() - 1) + "\r\n",
       "malformed signature file: line 2"},
      {"upper-case key id", kHead + Line(text::AsciiUpper(kId1), kSig1), "malformed signature file: line 2"},
      {"upper-case signature", kHead + Line(kId1, text::AsciiUpper(kSig1)), "malformed signature file: line 2"},
      {"short key id", kHead + Line(kId1.substr(2), kSig1), "malformed signature file: line 2"},
      {"short signature", kHead + Line(kId1, kSig1.substr(2)), "malformed signature file: line 2"},
      {"long signature", kHead + Line(kId1, kSig1 + "00"), "malformed signature file: line 2"},
      {"not hex", kHead + Line(HexRun(0, 31) + "0g", kSig1), "malformed signature file: line 2"},
      {"two blanks", kHead + "ecdsa-p256-sha256  " + kId1 + " " + kSig1 + "\n",
       "malformed signature file: line 2"},
      {"a tab", kHead + "ecdsa-p256-sha256\t" + kId1 + " " + kSig1 + "\n",
       "malformed signature file: line 2"},
      {"unknown algorithm", kHead + "ecdsa-p384-sha384 " + kId1 + " " + kSig1 + "\n",
       "malformed signature file: line 2"},
      {"blank line", kHead + line1 + "\n", "malformed signature file: line 3"},
      {"blank line between", kHead + "\n" + line1, "malformed signature file: line 2"},
      {"trailing data", kHead + line1 + "trailing\n", "malformed signature file: line 3"},
      {"trailing data without LF", kHead + line1 + "x", "malformed signature file: no line feed at the end"},
      {"no final LF", kHead + line1.substr(0, line1.size() - 1),
       "malformed signature file: no line feed at the end"},
      {"duplicate key id", kHead + line1 + Line(kId2, kSig2) + Line(kId1, kSig2),
       "malformed signature file: line 4 repeats a key id"},
      {"NUL inside", kHead + line1.substr(0, 30) + std::string(1, '\0') + line1.substr(31),
       "malformed signature file: line 2"},
      {"4097 bytes", kHead + line1 + std::string(4097 - kHead.size() - line1.size() - 1, 'x') + "\n",
       "malformed signature file: more than 4096 bytes"},
      {"4096 bytes, too big only by its junk", kHead + line1 + std::string(4096 - kHead.size() - line1.size() - 1, 'x') + "\n",
       "malformed signature file: line 3"},
  };
  for (const Case& c : cases) {
    Result<std::vector<signature::Entry>> r = signature::Parse(c.file);
    if (c.error) {
      EXPECT_TRUE(r.err) << c.what;
      EXPECT_EQ(r.err.text, c.error) << c.what;
    } else {
      EXPECT_FALSE(r.err) << c.what << ": " << r.err.text;
      // What is accepted is written back byte for byte.
      if (!r.err) {
        EXPECT_EQ(signature::Format(r.value()), c.file) << c.what;
      }
    }
  }
}

TEST(SignatureFile, FormatWritesTheLines) {
  signature::Entry a, b;
  for (int i = 0; i < 32; ++i) a.keyId[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i) b.keyId[i] = static_cast<uint8_t>(0x20 + i);
  for (int i = 0; i < 64; ++i) a.signature[i] = static_cast<uint8_t>(0x80 + i);
  for (int i = 0; i < 64; ++i) b.signature[i] = static_cast<uint8_t>(0xc0 + i);
  EXPECT_EQ(signature::Format({a, b}), kHead + Line(kId1, kSig1) + Line(kId2, kSig2));
}

}  // namespace
}  // namespace pelmoradin
