// Starts a trivial child again and again with nothing of the launcher's code
// in the way: no handle list, no inherited handles, no environment block of
// our own, no lock. It tells a failure of process creation itself apart from
// one the launcher's start code could cause (scripts/startloop.sh runs it).
//   startloop.exe COUNT    starts itself COUNT times as "startloop.exe child",
//                          waits for each child, and prints one line:
//                          "starts N failed M", then " error=CODE:TIMES" for
//                          each GetLastError code a failed start gave.
//   startloop.exe child    ends at once.
//   startloop.exe hold     ends after 3 s, long enough for the script to
//                          read where Linux put the process's heap.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && wcscmp(argv[1], L"child") == 0) return 0;
  if (argc == 2 && wcscmp(argv[1], L"hold") == 0) {
    Sleep(3000);
    return 0;
  }
  if (argc != 2) {
    fwprintf(stderr, L"usage: startloop.exe COUNT | child | hold\n");
    return 2;
  }
  const long count = wcstol(argv[1], nullptr, 10);
  wchar_t self[MAX_PATH * 4];
  const DWORD selfLen = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (selfLen == 0 || selfLen >= MAX_PATH * 4) return 2;

  std::map<DWORD, long> errors;  // GetLastError of a failed start, how often
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
      ++failed;
      ++errors[GetLastError()];
      continue;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  std::printf("starts %ld failed %ld", count, failed);
  for (const auto& [code, times] : errors) std::printf(" error=%lu:%ld", code, times);
  std::printf("\n");
  return 0;
}
