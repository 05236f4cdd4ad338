#include "core/resume.h"

#include <gtest/gtest.h>

namespace pelmoradin::resume {
namespace {

TEST(Resume, TheValidatorIsTheStrongEtagElseLastModified) {
  const struct {
    const char* etag;
    const char* lastModified;
    const char* validator;
  } cases[] = {
      {R"("5f1d-2a")", "Tue, 15 Dec 2026 10:00:00 GMT", R"("5f1d-2a")"},
      {R"("5f1d-2a")", "", R"("5f1d-2a")"},
      // A weak tag may stand for other bytes of the same meaning.
      {R"(W/"5f1d-2a")", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {R"(W/"5f1d-2a")", "", ""},
      // Not a quoted tag at all.
      {"5f1d-2a", "", ""},
      {R"(")", "", ""},
      {"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"", "", ""},
      // Sent back as a header: a line end in it would add one of the server's.
      {"\"a\"\r\nX-Evil: 1\r\n\"b\"", "Tue, 15 Dec 2026 10:00:00 GMT",
       "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"", "Tue, 15 Dec 2026\n10:00:00 GMT", ""},
      {"\"a\tb\"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IfRangeValidator(c.etag, c.lastModified), c.validator)
        << c.etag << " | " << c.lastModified;
  }
}

TEST(Resume, ContentRangeIsReadInItsOneForm) {
  const struct {
    const char* header;
    bool valid;
    uint64_t first, last;
    int64_t complete;
  } cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes 100-199/*", true, 100, 199, -1},
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes 18446744073709551615-18446744073709551615/*", true, UINT64_MAX, UINT64_MAX, -1},
      {"bytes */200", false, 0, 0, 0},
      {"bytes 5-4/9", false, 0, 0, 0},
      {"bytes 0-1/1", false, 0, 0, 0},  // the last byte lies past the content
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes=0-1/2", false, 0, 0, 0},
      {"bytes 0-1/2 ", false, 0, 0, 0},
      {"bytes -1-1/2", false, 0, 0, 0},
      {"bytes 0-1/18446744073709551616", false, 0, 0, 0},
      {"bytes 0-1/9223372036854775808", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<ContentRange> range = ParseContentRange(c.header);
    ASSERT_EQ(range.has_value(), c.valid) << c.header;
    if (!c.valid) continue;
    EXPECT_EQ(range->first, c.first) << c.header;
    EXPECT_EQ(range->last, c.last) << c.header;
    EXPECT_EQ(range->complete, c.complete) << c.header;
  }
}

TEST(Resume, OnlyTheRestOfTheSameContentContinuesTheFile) {
  const struct {
    int status;
    bool gzip;
    const char* contentRange;
    int64_t announced;
    uint64_t offset;
    bool continues;
  } cases[] = {
      {206, false, "bytes 600-999/1000", 1000, 600, true},
      {206, false, "bytes 600-999/1000", -1, 600, true},
      // Not where the file ends, before or after it.
      {206, false, "bytes 0-999/1000", 1000, 600, false},
      {206, false, "bytes 601-999/1000", 1000, 600, false},
      {206, false, "bytes 599-999/1000", 1000, 600, false},
      // Stops short of the end, or its end is not known.
      {206, false, "bytes 600-899/1000", 1000, 600, false},
      {206, false, "bytes 600-999/*", 1000, 600, false},
      // Another length than the content the file began with.
      {206, false, "bytes 600-1199/1200", 1000, 600, false},
      {206, false, "", 1000, 600, false},
      {206, false, "bytes */1000", 1000, 600, false},
      // Encoded bytes do not continue decoded ones.
      {206, true, "bytes 600-999/1000", 1000, 600, false},
      // The whole content again, or no content at all.
      {200, false, "bytes 600-999/1000", 1000, 600, false},
      {200, false, "", 1000, 600, false},
      {416, false, "bytes */1000", 1000, 600, false},
      {500, false, "", 1000, 600, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Continues({c.status, c.gzip, c.contentRange, c.announced}, c.offset), c.continues)
        << c.status << " " << c.gzip << " " << c.contentRange << " " << c.announced << " "
        << c.offset;
  }
}

}  // namespace
}  // namespace pelmoradin::resume
