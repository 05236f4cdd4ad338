// A fresh folder for each test of the release tool, removed afterwards,
// with small helpers to write and read the files under it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "lib/files.h"

namespace pelmoradin::release {

class ScratchFolder : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "release-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { RemoveTree(root); }

  std::string Path(const std::string& rel) const { return root + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  // The file's bytes, or "<error text>" when it cannot be read.
  std::string Read(const std::string& rel) const {
    Result<std::string> r = ReadFile(Path(rel));
    return r.err ? "<" + r.err.text + ">" : r.value();
  }
  std::vector<std::string> Names(const std::string& rel) const {
    Result<std::vector<std::string>> r = ListFolder(Path(rel));
    return r.err ? std::vector<std::string>{"<" + r.err.text + ">"} : r.value();
  }

  std::string root;
};

}  // namespace pelmoradin::release
