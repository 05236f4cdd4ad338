// Tries what another program could do to a file: open it for writing, and
// open it for deleting or renaming, each time offering every kind of
// sharing, so only what the file's current holders refuse can stop it.
//   tryopen.exe PATH
// Exit status: 0 when both were refused, 1 when writing was allowed, 2 when
// deleting was, 3 when both were; 4 on a bad command line.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 4;
  int allowed = 0;
  const DWORD everyone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD wants[] = {GENERIC_WRITE, DELETE};
  for (int i = 0; i < 2; ++i) {
    HANDLE h = CreateFileW(argv[1], wants[i], everyone, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      allowed |= 1 << i;
      CloseHandle(h);
    }
  }
  return allowed;
}
