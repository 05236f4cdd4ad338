// Waits for a Windows process that the test did not start itself (a launcher
// started by another launcher) and prints its exit code: the only way to see
// the exit status of a process whose parent is not the test.
//   waitexit.exe IMAGE-PATH SECONDS
// Prints "pid N" once the process running IMAGE-PATH (compared without case)
// is found, then "exit N", or "timeout" / "not found".
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HANDLE FindProcess(const std::wstring& image, DWORD* pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  HANDLE found = nullptr;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok && !found;
       ok = Process32NextW(snapshot, &entry)) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           entry.th32ProcessID);
    if (h == nullptr) continue;
    wchar_t path[MAX_PATH * 4];
    DWORD size = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(h, 0, path, &size) && _wcsicmp(path, image.c_str()) == 0 &&
        WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
      found = h;
      *pid = entry.th32ProcessID;
    } else {
      CloseHandle(h);
    }
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  DWORD pid = 0;
  HANDLE process = FindProcess(argv[1], &pid);
  if (process == nullptr) {
    std::printf("not found\n");
    return 1;
  }
  std::printf("pid %lu\n", pid);
  std::fflush(stdout);
  const DWORD ms = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000;
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
    std::printf("timeout\n");
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  std::printf("exit %lu\n", code);
  return 0;
}
