// One owning handle for every kind of handle the platform layer holds (in
// the spirit of LLVM's ScopedHandle): the traits say the handle's type, the
// value that means "none" and how it is closed, so "closed on every path" is
// true by construction and no code closes a handle by hand.
//
// This header is OS-independent, so the records of platform.h can hold
// handles; each traits type's Close is defined in the *_win.cpp file of its
// kind, and the kinds used in one file only are declared there.
#pragma once

#include <utility>

namespace pelmoradin::platform {

template <class Traits>
class Handle {
 public:
  using Type = typename Traits::Type;

  Handle() = default;
  explicit Handle(Type h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  Type Get() const { return h_; }
  bool Valid() const { return Traits::IsValid(h_); }
  // Gives the handle up without closing it.
  Type Release() { return std::exchange(h_, Traits::Invalid()); }
  // Closes the handle held, if any, and holds `h` instead.
  void Reset(Type h = Traits::Invalid()) {
    if (Traits::IsValid(h_)) Traits::Close(h_);
    h_ = h;
  }

 private:
  Type h_ = Traits::Invalid();
};

// Kernel objects (files, processes, threads): both null and
// INVALID_HANDLE_VALUE mean none. Closed with CloseHandle.
struct KernelHandleTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr && h != reinterpret_cast<Type>(-1); }
  static void Close(Type h);
};
using KernelHandle = Handle<KernelHandleTraits>;

// BCrypt's algorithm provider and hash object.
struct BcryptAlgorithmTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h);
};
struct BcryptHashTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h);
};

}  // namespace pelmoradin::platform
