// Only Win32 code: text conversion and the mapping of Win32 errors.
#include "platform/platform.h"
#include "platform/win32.h"
#include "core/path.h"

namespace pelmoradin::platform {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring WidePath(std::string_view p) { return Widen(path::ForWindows(p)); }
std::wstring WideProgramPath(std::string_view p) { return Widen(path::ForWindowsProgram(p)); }

std::string MessageText(HMODULE module, DWORD code, DWORD language) {
  const DWORD source = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t buffer[512];
  DWORD n = FormatMessageW(source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, language, buffer,
                           static_cast<DWORD>(std::size(buffer)), nullptr);
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) --n;
  return Narrow(std::wstring_view(buffer, n));
}

std::string SystemMessage(DWORD code) {
  std::string text = MessageText(nullptr, code, kEnglish);
  if (text.empty()) text = MessageText(nullptr, code, 0);
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return text;
}

Error SystemError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text += ": ";
  text += SystemMessage(code);
  return Fail(std::move(text), code);
}

void KernelHandleTraits::Close(Type h) { CloseHandle(h); }

bool IsNotExist(const Error& err) {
  return err && (err.code == kErrorFileNotFound || err.code == kErrorPathNotFound ||
                 err.code == kErrorBadNetPath);
}

}  // namespace pelmoradin::platform
