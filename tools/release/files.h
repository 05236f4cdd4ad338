// Small Linux file helpers of the publishing tool: whole and streamed reads,
// SHA-256 of a file's bytes (OpenSSL), copies and listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelmoradin::release {

// The SHA-256 of a file's bytes as read back from disk, as 64 lowercase hex
// digits: what the launcher compares with the manifest.
Result<std::string> Sha256File(const std::string& path);

// The SHA-256 of a byte string, in the same form.
std::string Sha256Hex(const std::string& data);

Result<std::string> ReadFile(const std::string& path);
Error WriteFile(const std::string& path, const std::string& data);
Error CopyFile(const std::string& from, const std::string& to);

// A hard link where the file system allows it, else a copy: a reused item
// keeps its bytes (and, with a link, its file) from the previous tree.
Error LinkOrCopy(const std::string& from, const std::string& to);

// The names in a folder, sorted byte-wise, without "." and "..".
Result<std::vector<std::string>> ListFolder(const std::string& path);

// Removes a tree; errors are ignored (used on the tool's own staging folder).
void RemoveTree(const std::string& path);

// "<what>: <path>: <strerror(errno)>".
Error SystemError(const std::string& what, const std::string& path);

}  // namespace pelmoradin::release
