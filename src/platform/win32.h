// Only Win32 code. The one header that includes <windows.h>; everything that
// needs it lives in platform/*_win.cpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>

// Generic-text macros that would rename our own functions of the same name.
#undef CopyFile
#undef CreateFile

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmoradin::platform {

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD, as Windows does.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// A path as Windows should receive it when opening a file: UTF-16, and in
// the extended-length form when absolute (path::ForWindows).
std::wstring WidePath(std::string_view path);
// A program's path for CreateProcessW: extended only when long.
std::wstring WideProgramPath(std::string_view path);

inline constexpr DWORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The message for `code` in `language` (0: Windows' own choice), from the
// message table of `module`, or of the system when it is null; without the
// trailing line end, and "" when there is none.
std::string MessageText(HMODULE module, DWORD code, DWORD language);

// The system's own English message for a Win32 error code, without the
// trailing line end; "winapi error #N" when Windows has none.
std::string SystemMessage(DWORD code);

// The one place where a Win32 error becomes an Error: "op path: message",
// or "op: message" when there is no path.
Error SystemError(std::string_view op, std::string_view path, DWORD code);

}  // namespace pelmoradin::platform
