// Path rules. Only OS-independent code: these are pure text transformations,
// built natively as well so that sanitizers and fuzzers can reach them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

// The form of p to hand to Windows when opening a file. Every absolute path
// gets the extended-length prefix "\\?\" (or "\\?\UNC\" for a share), after
// the lexical clean above: behind that prefix Windows neither strips
// trailing dots and blanks nor maps device names, so the path it opens is
// exactly the one that was checked (and MAX_PATH no longer applies).
// Relative paths, and paths already in a device form ("\\?\", "\\.\"), are
// returned unchanged.
std::string ForWindows(std::string_view p);

// The form of a program's path for CreateProcessW: extended only when it is
// too long for the plain form (248 bytes and more), since process creation
// is the one place where the extended form is not taken everywhere.
std::string ForWindowsProgram(std::string_view p);

// The one containment rule, for manifest item names and archive entry names
// alike. `target` is the path the caller built from `base` and `name` with
// its own join. The name is accepted only when:
//   - it is not empty, not rooted, and holds no colon (a drive, or an NTFS
//     stream) and no NUL (which would cut it short on its way to Windows);
//   - no element of it (both slashes separate) ends in a dot or a blank,
//     "." and ".." aside, since Windows drops those characters: "lib." and
//     "lib " would open "lib";
//   - no element is a device name, with or without an extension and in any
//     case: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 ("nul.txt" is NUL);
//   - `target`, cleaned with both slashes as separators (as Windows will
//     clean it), lies strictly inside `base` cleaned the same way; the base
//     itself is not inside.
//   IsContained("C:\h", "lib/a.jar", "C:\h/lib/a.jar") -> true
//   IsContained("C:\h", "a\b/..", "C:\h")           -> false
bool IsContained(std::string_view base, std::string_view name, std::string_view target);

// Whether two of `paths`, cleaned as WindowsClean cleans them and compared
// as NTFS compares names, are one, or one lies inside another:
//   {"C:\h/lib", "C:\h\LIB\a.jar"} -> true   {"C:\h/a", "C:\h/A"} -> true
//   {"C:\h/lib", "C:\h/lib-x"}       -> false
// Only the text is compared: an 8.3 short name or a link that leads to the
// same file is not seen.
bool AnyNested(const std::vector<std::string>& paths);

}  // namespace pelmoradin::path
