// Errors are plain values: a text that the program prints as it stands, and,
// when the error came from Windows, the raw system code so that callers and
// tests can tell "does not exist" from other failures without parsing text.
//
// Both types are [[nodiscard]]: an error dropped by accident does not
// compile (warnings are errors), and one dropped on purpose is written as
// Ignore(..., "why").
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>

namespace pelmoradin {

struct [[nodiscard]] Error {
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

// A value or an error. Taking the value of a failed Result is a programming
// error and asserts; the few operations whose value still means something
// after an error (the paths extracted so far, the bytes written so far)
// return it with Partial, and their callers read it with partial().
template <class T>
struct [[nodiscard]] Result {
  Error err;

  static Result Ok(T v) { return Result(std::move(v), Error{}); }
  static Result Failed(Error e) { return Result(T{}, std::move(e)); }
  static Result Partial(T v, Error e) { return Result(std::move(v), std::move(e)); }

  T& value() & {
    assert(!err && "the value of a failed Result");
    return value_;
  }
  const T& value() const& {
    assert(!err && "the value of a failed Result");
    return value_;
  }
  T&& value() && {
    assert(!err && "the value of a failed Result");
    return std::move(value_);
  }
  // The value whatever the outcome: for Partial results only.
  T& partial() { return value_; }
  const T& partial() const { return value_; }

  Result() = default;

 private:
  Result(T v, Error e) : err(std::move(e)), value_(std::move(v)) {}
  T value_{};
};

// A deliberate discard: the caller goes on whatever happened, for the reason
// `why` gives the reader.
inline void Ignore(const Error&, const char* why) { (void)why; }
template <class T>
inline void Ignore(const Result<T>&, const char* why) {
  (void)why;
}

}  // namespace pelmoradin
