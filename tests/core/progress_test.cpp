#include <gtest/gtest.h>

#include "program/utils/write.h"

namespace pelmoradin {
namespace {

TEST(ProgressLine, Table) {
  struct Case {
    int64_t progress;
    int64_t total;
    const char* line;
  } cases[] = {
      {2'500'000, 2'500'000, "\rTransferindo para C:\\h/x.updater_tmp: 100% de 100% (total de 2 MB)"},
      {32'768, 2'500'000, "\rTransferindo para C:\\h/x.updater_tmp:   1% de 100% (total de 2 MB)"},
      {0, 2'500'000, "\rTransferindo para C:\\h/x.updater_tmp:   0% de 100% (total de 2 MB)"},
      {125'000, 1'000'000, "\rTransferindo para C:\\h/x.updater_tmp:  12% de 100% (total de 1 MB)"},
      // No length given: the fraction is negative and the total shows 0 MB.
      {32'768, -1, "\rTransferindo para C:\\h/x.updater_tmp: -3276800% de 100% (total de 0 MB)"},
      // Announced as empty while bytes arrive: shown as complete.
      {10, 0, "\rTransferindo para C:\\h/x.updater_tmp: 100% de 100% (total de 0 MB)"},
      {0, 0, "\rTransferindo para C:\\h/x.updater_tmp: 100% de 100% (total de 0 MB)"},
      // More than announced: the percentage grows past 100, wider than 3.
      {5'000, 1'000, "\rTransferindo para C:\\h/x.updater_tmp: 500% de 100% (total de 0 MB)"},
      {30'000, 1'000, "\rTransferindo para C:\\h/x.updater_tmp: 3000% de 100% (total de 0 MB)"},
      {1, 999'999'999'999, "\rTransferindo para C:\\h/x.updater_tmp:   0% de 100% (total de 999999 MB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine(c.progress, c.total, "C:\\h/x.updater_tmp"), c.line)
        << c.progress << "/" << c.total;
  }
}

// The name comes from the environment and the manifest: it cannot end the
// line or start another.
TEST(ProgressLine, NameIsEscaped) {
  EXPECT_EQ(ProgressLine(1, 1, "C:\\h/a\r\nb\x07"),
            "\rTransferindo para C:\\h/a\\r\\nb\\x07: 100% de 100% (total de 0 MB)");
}

TEST(ProgressLine, HugeTransferWithUnknownLengthDoesNotOverflow) {
  const std::string line = ProgressLine(int64_t{1} << 62, -1, "x");
  EXPECT_EQ(line, "\rTransferindo para x: -9223372036854775808% de 100% (total de 0 MB)");
}

}  // namespace
}  // namespace pelmoradin
