#include "core/report.h"

#include <gtest/gtest.h>

namespace pelmoradin {
namespace {

TEST(QuoteJson, Escaping) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain / slash", R"("plain / slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("nul\0bell\a\b\f\x1f\x7f", 13), R"("nul\u0000bell\u0007\u0008\u000c\u001f)" "\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"ação 日本 \xF0\x9F\x98\x80", "\"ação 日本 \xF0\x9F\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"seps \xE2\x80\xA8\xE2\x80\xA9", R"("seps \u2028\u2029")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteJson(c.in), c.out) << c.in;
}

TEST(FailureReport, ExactBytes) {
  EXPECT_EQ(EncodeFailureReport({"open C:\\h/x: Access is denied.",
                                 "Tempo final: 2026-12-15 10:00:00 -0600 CST m=+1.000000000"}),
            "[\n\t\"open C:\\\\h/x: Access is denied.\",\n"
            "\t\"Tempo final: 2026-12-15 10:00:00 -0600 CST m=+1.000000000\"\n]");
  EXPECT_EQ(EncodeFailureReport({"only"}), "[\n\t\"only\"\n]");
}

}  // namespace
}  // namespace pelmoradin
