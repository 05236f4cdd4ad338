#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace pelmoradin {
namespace {

TEST(DecodeManifest, FullDocument) {
  Result<newVersion> m = DecodeManifest(R"({
    "version": 42,
    "files": [
      {"folder": false, "action": "update", "name": "quenvalira.services.jar",
       "download": {"multiarch": {"url": "https://u/jar", "hash": "aa"},
                    "amd64": {"url": "https://u/jar64", "hash": "bb"},
                    "x32": {"url": "https://u/jar32", "hash": "cc"}}},
      {"folder": true, "action": "update", "name": "lib",
       "download": {"amd64": {"url": "https://u/lib.zip", "hash": "dd"}}}
    ]})");
  ASSERT_FALSE(m.err) << m.err.text;
  EXPECT_EQ(m.value.Version, 42);
  ASSERT_EQ(m.value.Files.size(), 2u);
  const itemToUpdate& jar = m.value.Files[0];
  EXPECT_FALSE(jar.Folder);
  EXPECT_EQ(jar.Action, "update");
  EXPECT_EQ(jar.Name, "quenvalira.services.jar");
  EXPECT_EQ(jar.Download.Multiarch.URL, "https://u/jar");
  EXPECT_EQ(jar.Download.Multiarch.Hash, "aa");
  EXPECT_EQ(jar.Download.Amd64.URL, "https://u/jar64");
  EXPECT_EQ(jar.Download.X32.Hash, "cc");
  EXPECT_TRUE(m.value.Files[1].Folder);
  EXPECT_EQ(m.value.Files[1].Download.Amd64.URL, "https://u/lib.zip");
  EXPECT_EQ(m.value.Files[1].Download.Multiarch.URL, "");
}

struct Case {
  const char* what;
  std::string body;
  bool ok;
  int64_t version = 0;
  size_t files = 0;
};

TEST(DecodeManifest, Table) {
  const Case cases[] = {
      {"empty object", "{}", true, 0, 0},
      {"null body", "null", true, 0, 0},
      {"only first value read", R"({"version": 3} {"version": 4} garbage)", true, 3},
      {"trailing garbage", R"({"version": 3}])", true, 3},
      {"negative version", R"({"version": -7})", true, -7},
      {"int64 max", R"({"version": 9223372036854775807})", true, INT64_MAX},
      {"int64 min", R"({"version": -9223372036854775808})", true, INT64_MIN},
      {"beyond int64", R"({"version": 9223372036854775808})", false},
      {"far beyond", R"({"version": 123456789012345678901234567890})", false},
      {"fraction", R"({"version": 1.5})", false},
      {"integral fraction", R"({"version": 1.0})", false},
      {"exponent", R"({"version": 1e2})", false},
      {"quoted number", R"({"version": "42"})", false},
      {"bool version", R"({"version": true})", false},
      {"folder as number", R"({"files": [{"folder": 1}]})", false},
      {"folder as string", R"({"files": [{"folder": "true"}]})", false},
      {"name as number", R"({"files": [{"name": 5}]})", false},
      {"files as object", R"({"files": {}})", false},
      {"download as array", R"({"files": [{"download": []}]})", false},
      {"files element a string", R"({"files": ["x"]})", false},
      {"top-level array", "[]", false},
      {"top-level number", "5", false},
      {"type error does not stop decoding", R"({"version": "x", "files": [{}, {}]})", false},
      {"null files", R"({"version": 2, "files": null})", true, 2, 0},
      {"null element", R"({"files": [null, {"name": "a"}]})", true, 0, 2},
      {"null version keeps value", R"({"version": 5, "version": null})", true, 5},
      {"later key wins", R"({"version": 5, "version": 6})", true, 6},
      {"case-insensitive key", R"({"VERSION": 9})", true, 9},
      {"exact key preferred over folded", R"({"Version": 1, "version": 2, "VERSION": 3})", true, 3},
      {"long s folds to s", "{\"ver\xC5\xBFion\": 8}", true, 8},
      {"unknown keys skipped", R"({"x": {"y": [1, {"z": null}]}, "version": 4, "w": [[]]})", true, 4},
      {"empty body", "", false},
      {"white space only", " \n\t ", false},
      {"truncated", R"({"version": 4, "files": [)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\": 1}", false},
      {"syntax error", R"({"version": 4,})", false},
      {"single quotes", "{'version': 4}", false},
  };
  for (const Case& c : cases) {
    Result<newVersion> m = DecodeManifest(c.body);
    EXPECT_EQ(!m.err, c.ok) << c.what << ": " << m.err.text;
    if (c.ok && !m.err) {
      EXPECT_EQ(m.value.Version, c.version) << c.what;
      EXPECT_EQ(m.value.Files.size(), c.files) << c.what;
    }
  }
}

TEST(DecodeManifest, FoldedKeysReachEveryLevel) {
  Result<newVersion> m = DecodeManifest(
      "{\"FILES\": [{\"Name\": \"a\", \"ACTION\": \"remove\", \"Folder\": true,"
      " \"DownLoad\": {\"AMD64\": {\"URL\": \"u\", \"ha\xC5\xBFh\": \"h\"}},"
      " \"\xE2\x84\xAA\": 1}]}");
  ASSERT_FALSE(m.err) << m.err.text;
  ASSERT_EQ(m.value.Files.size(), 1u);
  const itemToUpdate& item = m.value.Files[0];
  EXPECT_EQ(item.Name, "a");
  EXPECT_EQ(item.Action, "remove");
  EXPECT_TRUE(item.Folder);
  EXPECT_EQ(item.Download.Amd64.URL, "u");
  EXPECT_EQ(item.Download.Amd64.Hash, "h");
}

TEST(DecodeManifest, NullsAndUnknownActions) {
  Result<newVersion> m = DecodeManifest(
      R"({"files": [null, {"action": "Update", "name": null, "folder": null, "download": null}]})");
  ASSERT_FALSE(m.err) << m.err.text;
  ASSERT_EQ(m.value.Files.size(), 2u);
  EXPECT_EQ(m.value.Files[0].Name, "");
  EXPECT_EQ(m.value.Files[1].Action, "Update");  // kept as is; only the run compares
  EXPECT_FALSE(m.value.Files[1].Folder);
}

TEST(DecodeManifest, SecondFilesArrayDecodesIntoTheFirstItems) {
  Result<newVersion> m = DecodeManifest(R"({
    "files": [{"name": "a", "action": "update", "folder": true},
              {"name": "b"},
              {"name": "c"}],
    "files": [{"name": "a2"}, {"action": "remove"}]})");
  ASSERT_FALSE(m.err) << m.err.text;
  ASSERT_EQ(m.value.Files.size(), 2u);
  EXPECT_EQ(m.value.Files[0].Name, "a2");
  EXPECT_EQ(m.value.Files[0].Action, "update");  // missing in the later item: kept
  EXPECT_TRUE(m.value.Files[0].Folder);
  EXPECT_EQ(m.value.Files[1].Name, "b");
  EXPECT_EQ(m.value.Files[1].Action, "remove");

  m = DecodeManifest(R"({"files": [{"name": "a"}], "files": []})");
  ASSERT_FALSE(m.err);
  EXPECT_TRUE(m.value.Files.empty());
}

TEST(ParseVersion, Table) {
  struct VCase {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"12", true, 12},
      {"12\n", true, 12},
      {"\r\n\t 12 \r\n", true, 12},
      {"+7", true, 7},
      {"-7", true, -7},
      {"0041", true, 41},
      {"\xC2\xA0" "5\xE3\x80\x80", true, 5},            // U+00A0 and U+3000 around
      {"\xE2\x80\x82" "6\xE2\x80\xA8", true, 6},        // U+2002 and U+2028
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"12a", false, 0},
      {"1.5", false, 0},
      {"1_000", false, 0},
      {"", false, 0},
      {"  ", false, 0},
      {"+", false, 0},
      {"--1", false, 0},
      {"1 2", false, 0},
      {"\xEF\xBB\xBF" "12", false, 0},  // a byte-order mark is not white space
  };
  for (const VCase& c : cases) {
    Result<int64_t> v = ParseVersion(c.text);
    EXPECT_EQ(!v.err, c.ok) << "'" << c.text << "': " << v.err.text;
    if (c.ok) {
      EXPECT_EQ(v.value, c.value) << c.text;
    }
  }
  EXPECT_EQ(ParseVersion("12a\n").err.text, "strconv.ParseInt: parsing \"12a\": invalid syntax");
  EXPECT_EQ(ParseVersion("99999999999999999999").err.text,
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace pelmoradin

namespace pelmoradin {
namespace {

TEST(CheckItemName, InsideTheHomeDirectoryOnly) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"quenvalira.services.jar", true},
      {"lib", true},
      {"lib/sub/x.dll", true},
      {"lib\\sub\\x.dll", true},
      {"a/../b", true},
      {"./a", true},
      {"", false},
      {".", false},
      {"a/..", false},
      {"../x", false},
      {"..\\x", false},
      {"a/../../x", false},
      {"a\\..\\..\\x", false},
      {"/etc/x", false},
      {"\\x", false},
      {"\\\\server\\share\\x", false},
      {"C:x", false},
      {"C:\\x", false},
      {"c:/x", false},
      {"lib:stream", false},
  };
  for (const Case& c : cases) {
    Error err = CheckItemName(c.name);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_EQ(err.text, std::string("nome de item inválido: \"") + c.name + "\"");
    }
  }
}

}  // namespace
}  // namespace pelmoradin
