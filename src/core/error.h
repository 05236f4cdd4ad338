// Errors are plain values: a text that the program prints as it stands, and,
// when the error came from Windows, the raw system code so that callers and
// tests can tell "does not exist" from other failures without parsing text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pelmoradin {

struct Error {
  bool failed = false;
  std::string text;
  uint32_t code = 0;  // Win32 error code, 0 when the error is our own

  explicit operator bool() const { return failed; }
};

inline Error Fail(std::string text, uint32_t code = 0) {
  return Error{true, std::move(text), code};
}

// The text printed for an outcome: "<nil>" when there was no error.
inline std::string OutcomeText(const Error& err) {
  return err ? err.text : std::string("<nil>");
}

// A value or an error; the value is meaningful only when err is not set.
template <class T>
struct Result {
  T value{};
  Error err;

  static Result Ok(T v) { return Result{std::move(v), Error{}}; }
  static Result Failed(Error e) { return Result{T{}, std::move(e)}; }
};

}  // namespace pelmoradin
