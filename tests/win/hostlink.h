// Symbolic links of the host's own, for tests under Wine.
//
// Wine makes no link through the Windows API that reads back as one, but it
// does show a symbolic link of the host's file system that points at a
// folder as a reparse point (and one that points at a file as that file). Such a link is what a desktop under Wine meets
// in a home directory that a user or another program linked by hand, so a
// test plants one the way they would: the host's own `ln`, which Wine runs
// as a host program when asked to start it.
//
// Wine gives no handle to a host program it starts, so its work is seen
// only on the disk: each helper waits, bounded, until the disk shows it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32.h"

namespace pelmoradin::testing_helpers {

// Whether this process runs under Wine: only Wine's ntdll exports its
// version.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

namespace hostlink_detail {

// The host's name for a Windows path, as Wine maps it; "" when it cannot.
inline std::string HostPath(const std::filesystem::path& p) {
  using ToHost = char*(CDECL*)(LPCWSTR);
  const auto toHost = reinterpret_cast<ToHost>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "wine_get_unix_file_name")));
  if (!toHost) return "";
  char* name = toHost(p.wstring().c_str());
  if (!name) return "";
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Starts a host program by its host path; "" or what went wrong.
inline std::string StartHostProgram(const std::string& program,
                                    const std::vector<std::string>& args) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  const auto toDos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "wine_get_dos_file_name")));
  if (!toDos) return "not under Wine";
  WCHAR* image = toDos(program.c_str());
  if (!image) return "no Windows name for " + program;
  std::wstring line = platform::Widen(program);
  for (const std::string& arg : args) line += L" \"" + platform::Widen(arg) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(image, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &started);
  const DWORD code = GetLastError();
  HeapFree(GetProcessHeap(), 0, image);
  if (!ok) return "cannot start " + program + ": error " + std::to_string(code);
  if (started.hProcess) CloseHandle(started.hProcess);
  if (started.hThread) CloseHandle(started.hThread);
  return "";
}

// Waits up to ten seconds for `done`; "" or what it waited for.
template <typename Done>
std::string AwaitDisk(Done done, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return "waited 10 s for " + what;
    platform::SleepFor(std::chrono::milliseconds(10));
  }
  return "";
}

inline DWORD Attributes(const std::filesystem::path& p) {
  return GetFileAttributesW(p.wstring().c_str());
}

}  // namespace hostlink_detail

// Makes `link` a host symbolic link to `target` (replacing a link left
// there by an earlier run) and waits until Wine shows it: as a reparse
// point when it points at a folder, as a plain file when at a file; "" or
// what went wrong.
inline std::string MakeHostLink(const std::filesystem::path& link,
                                const std::filesystem::path& target) {
  using namespace hostlink_detail;
  const std::string hostLink = HostPath(link);
  const std::string hostTarget = HostPath(target);
  if (hostLink.empty() || hostTarget.empty()) return "no host path for " + link.string();
  const DWORD kind = Attributes(target);
  if (kind == INVALID_FILE_ATTRIBUTES) return "no target " + target.string();
  if (std::string err = StartHostProgram("/bin/ln", {"-sfn", hostTarget, hostLink}); !err.empty()) {
    return err;
  }
  const bool folder = kind & FILE_ATTRIBUTE_DIRECTORY;
  return AwaitDisk(
      [&] {
        const DWORD a = Attributes(link);
        return a != INVALID_FILE_ATTRIBUTES && (!folder || (a & FILE_ATTRIBUTE_REPARSE_POINT));
      },
      "ln to make " + link.string() + (folder ? " a link shown as a reparse point" : " a link"));
}

// Removes a host link (which Wine itself cannot remove) and waits until it
// is gone; "" or what went wrong.
inline std::string RemoveHostLink(const std::filesystem::path& link) {
  using namespace hostlink_detail;
  if (Attributes(link) == INVALID_FILE_ATTRIBUTES) return "";
  const std::string hostLink = HostPath(link);
  if (hostLink.empty()) return "no host path for " + link.string();
  if (std::string err = StartHostProgram("/bin/rm", {"-f", hostLink}); !err.empty()) return err;
  return AwaitDisk([&] { return Attributes(link) == INVALID_FILE_ATTRIBUTES; },
                   "rm to remove " + link.string());
}

}  // namespace pelmoradin::testing_helpers
