// Writes what it received to the file named by ARGECHO_OUT, as the oracle
// for our command-line quoting: the raw command line on the first line, the
// SYSTEMROOT it was given (or "<unset>") on the second, then each argument as
// the C runtime split it (argv[1] on); every line hex-encoded UTF-8.
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[4096];
  DWORD n = GetEnvironmentVariableW(L"ARGECHO_OUT", path, 4096);
  if (n == 0 || n >= 4096) return 2;
  std::string text = Hex(Utf8(GetCommandLineW())) + "\n";
  wchar_t root[1024];
  DWORD rootLen = GetEnvironmentVariableW(L"SYSTEMROOT", root, 1024);
  if (rootLen == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    text += Hex("<unset>") + "\n";
  } else {
    text += Hex(Utf8(rootLen < 1024 ? root : L"<long>")) + "\n";
  }
  for (int i = 1; i < argc; ++i) text += Hex(Utf8(argv[i])) + "\n";
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  DWORD written;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return 0;
}
