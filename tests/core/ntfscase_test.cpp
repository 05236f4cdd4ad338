#include "core/ntfscase.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmoradin::ntfs {
namespace {

TEST(NtfsUpCase, Units) {
  struct Case {
    char16_t unit;
    char16_t upper;
  };
  const Case cases[] = {
      {u'a', u'A'},           {u'Z', u'Z'},           {u'1', u'1'},
      {u'\u00E4', u'\u00C4'},  // ä -> Ä
      {u'\u00C4', u'\u00C4'},
      {u'\u00FF', u'\u0178'},  // ÿ -> Ÿ, outside Latin-1
      {u'\u00DF', u'\u00DF'},  // ß: its uppercase "SS" is two units, so none
      {u'\u0101', u'\u0100'},  // ā: an alternating block of Latin Extended-A
      {u'\u0100', u'\u0100'},
      {u'\u01C4', u'\u01C4'},  // Ǆ, ǅ, ǆ: the titlecase one maps too
      {u'\u01C5', u'\u01C4'},  {u'\u01C6', u'\u01C4'},
      {u'\u03C3', u'\u03A3'},  // σ and final ς -> Σ
      {u'\u03C2', u'\u03A3'},  {u'\u03AC', u'\u0386'},  // ά -> Ά
      {u'\u1F80', u'\u1F88'},  // ᾀ: full uppercase is two characters, the simple one is one
      {u'\u0436', u'\u0416'},  // ж -> Ж
      {u'\u0451', u'\u0401'},  // ё -> Ё
      {u'\u04CF', u'\u04C0'},  // ӏ -> Ӏ, a delta of its own
      {u'\uFF41', u'\uFF21'},  // fullwidth ａ -> Ａ
      {u'\uFB00', u'\uFB00'},  // ﬀ: no single-unit uppercase
      {char16_t{0xD801}, char16_t{0xD801}},  // a surrogate maps to itself
      {char16_t{0xDC28}, char16_t{0xDC28}},  {u'\uFFFF', u'\uFFFF'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(UpCase(c.unit)), static_cast<int>(c.upper))
        << std::hex << static_cast<int>(c.unit);
  }
}

TEST(NtfsUpCase, Names) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Äpfel.txt", "äpfel.txt", true},
      {"readme.TXT", "README.txt", true},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"ΟΔΟΣ", "οδος", true},      // final sigma
      {"ﾃｽﾄＡ", "ﾃｽﾄａ", true},    // fullwidth
      {"ПРИВЕТ", "привет", true},
      {"ǅemal", "ǄEMAL", true},
      {"straße", "STRASSE", false},
      {"straße", "STRAẞE", false},  // ẞ's lowercase is ß, but ß has no simple uppercase
      {"𐐨.txt", "𐐀.txt", false},   // Deseret: outside the BMP
      {"é", "e\xCC\x81", false},     // precomposed against combining
      {"a", "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpCaseName(c.a) == UpCaseName(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(UpCaseName("Äpfel.txt"), "ÄPFEL.TXT");
  EXPECT_EQ(UpCaseName("𐐨x"), "𐐨X");
  // Bytes that are not UTF-8 pass unchanged; the rest around them maps.
  EXPECT_EQ(UpCaseName("a\xFF" "b\xC3"), "A\xFF" "B\xC3");
}

TEST(NtfsUpCase, TableRunsAreSortedAndApart) {
  ASSERT_GT(kUpCaseRunCount, 100u);
  for (size_t i = 0; i < kUpCaseRunCount; ++i) {
    const UpCaseRun& r = kUpCaseRuns[i];
    EXPECT_LE(r.first, r.last) << i;
    EXPECT_TRUE(r.step == 1 || r.step == 2) << i;
    if (i > 0) {
      EXPECT_LT(kUpCaseRuns[i - 1].last, r.first) << i;
    }
  }
}

}  // namespace
}  // namespace pelmoradin::ntfs
