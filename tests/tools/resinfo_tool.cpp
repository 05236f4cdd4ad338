// Reads back what Windows itself sees of a program's resources, for the
// tests: the version block through the version API, and the application
// manifest as the loader would find it.
//   resinfo_tool.exe PROGRAM
// Prints "fixed A.B.C.D PA.PB.PC.PD", one "string NAME=VALUE" line per
// field of the US-English Unicode table, then "record" and the build
// record's bytes (RCDATA 1, as the loader finds it), then "manifest" and
// its text.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Narrow(const wchar_t* text, int length = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  if (length == -1 && !out.empty()) out.pop_back();  // the NUL
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  _setmode(_fileno(stdout), _O_BINARY);  // the manifest's bytes as they are
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) return 1;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, block.data())) return 1;

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) return 1;
  std::printf("fixed %u.%u.%u.%u %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
              LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
              LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
              LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
              LOWORD(fixed->dwProductVersionLS));
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                              L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    if (VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) {
      std::printf("string %s=%s\n", Narrow(name).c_str(), Narrow(value).c_str());
    }
  }

  HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return 1;
  HRSRC record = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (record == nullptr) return 1;
  std::printf("record\n");
  std::fwrite(LockResource(LoadResource(module, record)), 1, SizeofResource(module, record), stdout);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (found == nullptr) return 1;
  HGLOBAL loaded = LoadResource(module, found);
  const DWORD bytes = SizeofResource(module, found);
  std::printf("manifest\n");
  std::fwrite(LockResource(loaded), 1, bytes, stdout);
  return 0;
}
