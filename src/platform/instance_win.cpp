// Only Win32 code: the named mutex that keeps one launcher per home
// directory, and the folded form of a path that names it.
#include <vector>

#include "platform/platform.h"
#include "platform/win32.h"

namespace pelmoradin::platform {

// The same folder, however it is written:
//   - made absolute against the working directory (GetFullPathNameW also
//     drops "." and ".." and turns '/' into '\');
//   - without trailing separators, except after a drive ("C:\");
//   - upper-cased as Windows compares names, so "c:\app" is "C:\APP".
Result<std::string> FoldedFullPath(std::string_view path) {
  const std::wstring wide = Widen(path.empty() ? std::string_view(".") : path);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::vector<wchar_t> buffer(size + 1);
  if (size == 0 || (size = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                            buffer.data(), nullptr)) == 0 ||
      size >= buffer.size()) {
    return Result<std::string>::Failed(SystemError("fullpath", path, GetLastError()));
  }
  std::wstring full(buffer.data(), size);
  while (full.size() > 1 && (full.back() == L'\\' || full.back() == L'/') &&
         full[full.size() - 2] != L':') {
    full.pop_back();
  }
  if (!full.empty()) CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  return Result<std::string>::Ok(Narrow(full));
}

Result<bool> HoldNamedMutex(std::string_view name) {
  // Created once and never closed: the process keeps it until it ends, and
  // Windows gives it up then, however the process ends.
  static HANDLE mutex = nullptr;
  if (mutex == nullptr) {
    mutex = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
    if (mutex == nullptr) {
      return Result<bool>::Failed(SystemError("CreateMutex", name, GetLastError()));
    }
  }
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
      return Result<bool>::Ok(true);
    case WAIT_TIMEOUT:
      return Result<bool>::Ok(false);
    default:
      return Result<bool>::Failed(SystemError("WaitForSingleObject", name, GetLastError()));
  }
}

Result<KernelHandle> LockNamedMutex(std::string_view name, std::chrono::milliseconds wait) {
  KernelHandle mutex(CreateMutexW(nullptr, FALSE, Widen(name).c_str()));
  if (!mutex.Valid()) {
    return Result<KernelHandle>::Failed(SystemError("CreateMutex", name, GetLastError()));
  }
  switch (WaitForSingleObject(mutex.Get(), static_cast<DWORD>(wait.count()))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
      return Result<KernelHandle>::Ok(std::move(mutex));
    case WAIT_TIMEOUT:
      return Result<KernelHandle>::Ok(KernelHandle());
    default:
      return Result<KernelHandle>::Failed(SystemError("WaitForSingleObject", name, GetLastError()));
  }
}

void UnlockNamedMutex(KernelHandle& mutex) {
  if (!mutex.Valid()) return;
  ReleaseMutex(mutex.Get());
  mutex.Reset();
}

}  // namespace pelmoradin::platform
