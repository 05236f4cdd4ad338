// Path rules. Only OS-independent code: these are pure text transformations,
// built natively as well so that sanitizers and fuzzers can reach them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pelmoradin::path {

// Lexical clean with '/' as the only separator. Backslashes and drive colons
// are ordinary characters here, so "C:\App" is one element.
//   "a//b/./c/../d/" -> "a/b/d"     "../a" -> "../a"     "" -> "."
//   "/../a" -> "/a"
std::string Clean(std::string_view p);

// Joins with '/', skipping leading empty pieces, then cleans. All pieces
// empty gives "" (not "."), so an unset home directory stays relative.
//   Join({"C:\App", "VERSION"}) -> "C:\App/VERSION"
std::string Join(std::initializer_list<std::string_view> pieces);

// Length of a Windows volume name at the start of p: "C:" -> 2,
// "\\host\share\x" -> 12 (up to the share), anything else -> 0.
size_t WindowsVolumeLength(std::string_view p);

// Windows lexical clean: both slashes are separators and the result uses
// backslashes; the volume name is kept as it is; ".." never climbs above a
// root.   "C:\a/b\..\c" -> "C:\a\c"    "C:" -> "C:."    "a\..\.." -> ".."
std::string WindowsClean(std::string_view p);

// Windows join: pieces joined with '\' (a piece after a drive colon is kept
// relative to that drive, leading slashes after a separator are dropped so no
// UNC prefix can be formed), then WindowsClean.
std::string WindowsJoin(std::initializer_list<std::string_view> pieces);

// The form of p to hand to Windows. Absolute paths of 248 bytes and more get
// the extended-length prefix "\\?\" (or "\\?\UNC\" for a share), which lifts
// the MAX_PATH limit but also switches off Windows' own normalisation, so the
// path is cleaned here first. Shorter or relative paths, and paths that are
// already in a device form ("\\?\", "\\.\"), are returned unchanged.
std::string ForWindows(std::string_view p);

}  // namespace pelmoradin::path
