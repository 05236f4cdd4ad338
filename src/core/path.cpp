// Only OS-independent code.
#include "core/path.h"

#include <set>
#include <vector>

#include "core/ntfscase.h"
#include "core/text.h"

namespace pelmoradin::path {
namespace {

bool IsWinSep(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Shared lexical clean over the part after the volume name. `isSep` decides
// what separates elements; `sep` is what the result is joined with.
template <class IsSep>
std::string CleanElements(std::string_view p, IsSep isSep, char sep) {
  const bool rooted = !p.empty() && isSep(p[0]);
  std::vector<std::string_view> out;
  size_t leadingDotDots = 0;  // ".." elements kept at the start of a relative path
  size_t i = 0;
  while (i < p.size()) {
    if (isSep(p[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < p.size() && !isSep(p[j])) ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > leadingDotDots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++leadingDotDots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result;
  if (rooted) result.push_back(sep);
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back(sep);
    result.append(out[k]);
  }
  if (result.empty()) result = ".";
  return result;
}

}  // namespace

std::string Clean(std::string_view p) {
  return CleanElements(p, [](char c) { return c == '/'; }, '/');
}

std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  bool started = false;
  for (std::string_view piece : pieces) {
    if (!started && piece.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(piece);
    started = true;
  }
  if (!started) return "";
  return Clean(joined);
}

size_t WindowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  // UNC: two separators, a host name, a separator, a share name.
  if (p.size() >= 5 && IsWinSep(p[0]) && IsWinSep(p[1]) && !IsWinSep(p[2]) && p[2] != '.' &&
      p[2] != '?') {
    size_t host = 2;
    while (host < p.size() && !IsWinSep(p[host])) ++host;
    if (host + 1 < p.size() && !IsWinSep(p[host + 1])) {
      size_t share = host + 1;
      while (share < p.size() && !IsWinSep(p[share])) ++share;
      return share;
    }
  }
  return 0;
}

std::string WindowsClean(std::string_view p) {
  const size_t vol = WindowsVolumeLength(p);
  std::string volume(p.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(vol);
  if (rest.empty()) {
    // A bare share stays as it is; a bare drive means its current folder.
    return vol > 2 ? volume : volume + ".";
  }
  return volume + CleanElements(rest, IsWinSep, '\\');
}

std::string WindowsJoin(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view piece : pieces) {
    if (joined.empty()) {
      joined.append(piece);
      continue;
    }
    const char last = joined.back();
    if (IsWinSep(last)) {
      while (!piece.empty() && IsWinSep(piece.front())) piece.remove_prefix(1);
    } else if (last != ':') {
      joined.push_back('\\');
    }
    joined.append(piece);
  }
  if (joined.empty()) return "";
  return WindowsClean(joined);
}

namespace {

std::string Extended(std::string_view p) {
  const size_t vol = WindowsVolumeLength(p);
  if (vol == 2 && p.size() > 2 && IsWinSep(p[2])) return "\\\\?\\" + WindowsClean(p);
  if (vol > 2) return "\\\\?\\UNC\\" + WindowsClean(p).substr(2);
  return std::string(p);  // relative, drive-relative or already a device path
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, in any case, before the first dot.
bool IsDeviceName(std::string_view elem) {
  std::string base(elem.substr(0, elem.find('.')));
  // Windows also drops blanks before the extension: "nul .txt" is NUL.
  while (!base.empty() && base.back() == ' ') base.pop_back();
  base = text::AsciiUpper(base);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

bool HasRenamedElement(std::string_view name) {
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view elem = name.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == "." || elem == "..") continue;
    if (elem.back() == '.' || elem.back() == ' ' || IsDeviceName(elem)) return true;
  }
  return false;
}

// Strictly below `base`, both already cleaned by WindowsClean.
bool StrictlyBelow(const std::string& base, const std::string& target) {
  if (base == ".") {
    // A relative base (no home directory): any relative path that does not
    // climb out of it.
    return target != "." && target != ".." && target.compare(0, 3, "..\\") != 0 &&
           WindowsVolumeLength(target) == 0 && !target.empty() && !IsWinSep(target[0]);
  }
  const std::string prefix = IsWinSep(base.back()) ? base : base + "\\";
  return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string ForWindows(std::string_view p) { return Extended(p); }

std::string ForWindowsProgram(std::string_view p) {
  constexpr size_t kLongPathThreshold = 248;
  if (p.size() < kLongPathThreshold) return std::string(p);
  return Extended(p);
}

bool IsContained(std::string_view base, std::string_view name, std::string_view target) {
  if (name.empty() || IsWinSep(name[0])) return false;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  if (HasRenamedElement(name)) return false;
  return StrictlyBelow(WindowsClean(base), WindowsClean(target));
}

bool AnyNested(const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (!seen.insert(ntfs::UpCaseName(WindowsClean(p))).second) return true;
  }
  // A path inside another has that one as the part before one of its
  // separators.
  for (const std::string& p : seen) {
    for (size_t cut = p.find('\\'); cut != std::string::npos; cut = p.find('\\', cut + 1)) {
      if (cut > 0 && seen.count(p.substr(0, cut))) return true;
    }
  }
  return false;
}

}  // namespace pelmoradin::path
