// Small helpers for tests that run under Wine against the real Win32 APIs.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/platform.h"

namespace pelmoradin::testing_helpers {

namespace fs = std::filesystem;

// SHA-256 test vectors as lowercase hex: the empty message, "abc" and a
// million 'a' (FIPS 180-2, appendices B.1 and B.3).
inline constexpr char kSha256Empty[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr char kSha256Abc[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr char kSha256MillionA[] =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// A fresh folder under the prefix's temporary folder, removed afterwards.
struct TempDir {
  fs::path dir;
  explicit TempDir(const std::string& name) {
    dir = fs::temp_directory_path() / ("pelmoradin-test-" + name);
    Ignore(platform::RemoveAll(dir.string()), "left over from an earlier run, if at all");
    fs::create_directories(dir);
  }
  ~TempDir() { Ignore(platform::RemoveAll(dir.string()), "clean-up after the test"); }
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? dir.string() : (dir / rel).string();
  }
};

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder's contents as {relative path: content}, a folder as "/" (so ""
// is an empty file).
using Tree = std::map<std::string, std::string>;

inline void MakeTree(const fs::path& root, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    if (content == "/") {
      fs::create_directories(root / name);
    } else {
      WriteText(root / name, content);
    }
  }
}

inline Tree ReadTree(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    tree[name] = entry.is_directory() ? "/" : ReadText(entry.path());
  }
  return tree;
}

// Sets an environment variable for the test's scope, restoring it after.
struct ScopedEnv {
  std::string name;
  std::string old;
  bool hadValue;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    old = platform::Getenv(name);
    hadValue = !old.empty();
    platform::SetEnv(name, value);
  }
  ~ScopedEnv() {
    if (hadValue) {
      platform::SetEnv(name, old);
    } else {
      platform::UnsetEnv(name);
    }
  }
};

inline std::string ToolPath(const std::string& exe) {
  return (fs::path(PELMORADIN_TOOLS_DIR) / exe).string();
}

}  // namespace pelmoradin::testing_helpers
