// Holds a file open the way a running program holds its files: read and
// write sharing, but no delete sharing, so Windows refuses to delete or
// rename it while this runs.
//   holdfile.exe PATH READY SECONDS [exclusive]
// READY is created once the file is held; the program ends after SECONDS
// (or when killed), so nothing a test starts outlives it for long. PATH may
// be a folder too (opened with backup semantics), as a program whose working
// folder it is holds it. With "exclusive" it shares nothing, as a program
// that rewrites a file in place holds it: nobody else can even read it
// ("Sharing violation").
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && !(argc == 5 && std::wcscmp(argv[4], L"exclusive") == 0)) return 2;
  const DWORD share = argc == 5 ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) * 1000);
  CloseHandle(held);
  return 0;
}
