// Tells whether a handle of its parent reached it: the oracle for which
// handles a child inherits.
//   handlecheck.exe HANDLE-VALUE OUT
// The parent passes the value of an inheritable, signalled manual-reset
// event; OUT receives "inherited" when that value names a signalled event
// here too, else "absent".
#include <windows.h>

#include <cstring>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoull(argv[1], nullptr, 10)));
  DWORD flags = 0;
  const bool inherited =
      GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  HANDLE out = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  const char* text = inherited ? "inherited" : "absent";
  DWORD written = 0;
  WriteFile(out, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(out);
  return 0;
}
