#include "core/handover.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmoradin {
namespace {

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(HandOverRecord, EncodesOneLine) {
  EXPECT_EQ(EncodeHandOverRecord({42, kHash}), "42 " + kHash + "\n");
  EXPECT_EQ(EncodeHandOverRecord({-7, kHash}), "-7 " + kHash + "\n");
}

TEST(HandOverRecord, DecodesWhatItEncodes) {
  for (int64_t version : {int64_t{0}, int64_t{42}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
    Result<HandOverRecord> back = DecodeHandOverRecord(EncodeHandOverRecord({version, kHash}));
    ASSERT_FALSE(back.err) << version << ": " << back.err.text;
    EXPECT_EQ(back.value().version, version);
    EXPECT_EQ(back.value().sha256, kHash);
  }
  EXPECT_EQ(EncodeHandOverRecord({INT64_MIN, kHash}).size(), kHandOverRecordMaxBytes);
}

// A record is trusted only whole: a file cut short by a power loss, or one
// that something else wrote, is no record.
TEST(HandOverRecord, RefusesAnythingElse) {
  const std::string line = "42 " + kHash + "\n";
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"42", "the number alone"},
      {"42 ", "cut after the blank"},
      {line.substr(0, line.size() - 1), "cut before the line feed"},
      {line.substr(0, 40), "cut inside the hash"},
      {"42 " + kHash + "\r\n", "CR LF"},
      {"42 " + kHash + "\n\n", "a second line"},
      {"42 " + kHash + " \n", "a trailing blank"},
      {"42  " + kHash + "\n", "two blanks"},
      {" 42 " + kHash + "\n", "a leading blank"},
      {"+42 " + kHash + "\n", "a plus sign"},
      {"042 " + kHash + "\n", "a leading zero"},
      {"-0 " + kHash + "\n", "minus zero"},
      {"- " + kHash + "\n", "a sign alone"},
      {"4x2 " + kHash + "\n", "not a number"},
      {"9223372036854775808 " + kHash + "\n", "past the 64-bit range"},
      {"42 " + kHash.substr(1) + "\n", "63 digits"},
      {"42 " + kHash + "0\n", "65 digits"},
      {"42 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\n", "upper case"},
      {"42 " + kHash.substr(0, 63) + "g\n", "not hex"},
      {std::string("42 ") + std::string(64, '\0') + "\n", "zero bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(DecodeHandOverRecord(c.text).err) << c.why;
  }
}

}  // namespace
}  // namespace pelmoradin
