// The platform's floor for the benchmark: the least work Windows needs for
// what an update run does, with none of the launcher's own code.
//   floor_tool.exe fetch URL FILE [DIR]
//   floor_tool.exe unzip FILE DIR
// A WinHTTP GET read in 32 KiB chunks into FILE, then a BCrypt SHA-256 of
// FILE read back (the digest is printed); with DIR, then a bare extraction
// of FILE into DIR: the central directory, then each entry inflated with
// zlib into a file (no checks beyond zlib's own). One process, as the
// launcher is one process. `unzip` is the extraction alone, to set beside
// unzip_tool.exe.
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kChunk = 32 * 1024;

int Fail(const char* what) {
  std::fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
  return 1;
}

int Fetch(const wchar_t* url, const wchar_t* file) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256];
  wchar_t path[4096];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 4096;
  if (!WinHttpCrackUrl(url, 0, 0, &parts)) return Fail("crack");
  HINTERNET session = WinHttpOpen(L"floor", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", path, nullptr, nullptr, nullptr,
                                         WINHTTP_FLAG_SECURE);
  if (!request) return Fail("open request");
  if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0)) return Fail("send");
  if (!WinHttpReceiveResponse(request, nullptr)) return Fail("receive");
  HANDLE out = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return Fail("create");
  std::vector<char> buffer(kChunk);
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), kChunk, &got)) return Fail("read");
    if (got == 0) break;
    DWORD wrote = 0;
    if (!WriteFile(out, buffer.data(), got, &wrote, nullptr)) return Fail("write");
  }
  CloseHandle(out);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);

  HANDLE in = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data(), kChunk, &got, nullptr)) return Fail("read back");
    if (got == 0) break;
    BCryptHashData(hash, reinterpret_cast<UCHAR*>(buffer.data()), got, 0);
  }
  unsigned char digest[32];
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  CloseHandle(in);
  for (unsigned char b : digest) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

uint32_t U16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t U32(const unsigned char* p) { return U16(p) | U16(p + 2) << 16; }

std::wstring Wide(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                               static_cast<int>(w.size())));
  return w;
}

// Small archives only (no zip64): the benchmark's folder of many files.
int Unzip(const wchar_t* zip, const wchar_t* dir) {
  HANDLE in = CreateFileW(zip, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Fail("open zip");
  LARGE_INTEGER size;
  GetFileSizeEx(in, &size);
  std::vector<unsigned char> all(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!ReadFile(in, all.data(), static_cast<DWORD>(all.size()), &got, nullptr)) return Fail("read");
  CloseHandle(in);
  size_t end = all.size() - 22;
  while (U32(&all[end]) != 0x06054b50) --end;  // end of central directory
  const uint32_t count = U16(&all[end + 10]);
  size_t at = U32(&all[end + 16]);
  const std::wstring root = std::wstring(dir) + L"\\";
  std::vector<unsigned char> data;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* c = &all[at];
    const uint32_t method = U16(c + 10), packed = U32(c + 20), plain = U32(c + 24);
    const uint32_t nameLen = U16(c + 28), extraLen = U16(c + 30), commentLen = U16(c + 32);
    const uint32_t local = U32(c + 42);
    std::string name(reinterpret_cast<const char*>(c + 46), nameLen);
    at += 46 + nameLen + extraLen + commentLen;
    std::wstring target = root + Wide(name);
    for (wchar_t& ch : target) if (ch == L'/') ch = L'\\';
    for (size_t slash = root.size(); (slash = target.find(L'\\', slash)) != std::wstring::npos;
         ++slash) {
      CreateDirectoryW(target.substr(0, slash).c_str(), nullptr);
    }
    if (name.back() == '/') continue;
    const unsigned char* body = &all[local + 30 + U16(&all[local + 26]) + U16(&all[local + 28])];
    data.resize(plain);
    if (method == 0) {
      std::memcpy(data.data(), body, plain);
    } else {
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = const_cast<unsigned char*>(body);
      z.avail_in = packed;
      z.next_out = data.data();
      z.avail_out = plain;
      const int rc = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      if (rc != Z_STREAM_END) return Fail("inflate");
    }
    HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Fail("create");
    DWORD wrote = 0;
    WriteFile(out, data.data(), plain, &wrote, nullptr);
    CloseHandle(out);
  }
  std::printf("%u entries\n", count);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if ((argc == 4 || argc == 5) && std::wcscmp(argv[1], L"fetch") == 0) {
    const int rc = Fetch(argv[2], argv[3]);
    return rc != 0 || argc == 4 ? rc : Unzip(argv[3], argv[4]);
  }
  if (argc == 4 && std::wcscmp(argv[1], L"unzip") == 0) return Unzip(argv[2], argv[3]);
  std::fprintf(stderr, "usage: see floor_tool.cpp\n");
  return 2;
}
