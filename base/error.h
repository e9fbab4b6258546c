#pragma once
// The error value every operation returns beside its result. Empty means success; otherwise it is a
// text that other modules may compare literally, so it is never decorated on the way up. Where code
// must decide how to recover (drop the connection or not), the error also carries a kind, and code
// branches on the kind, never on the text.

#include <optional>
#include <string>
#include <utility>

namespace base {

// How an operation failed, as far as recovering from it is concerned.
enum class ErrorKind : unsigned char {
  kOther,     // a refusal of this one request (a bad value, a tag the PLC refuses)
  kTimeout,   // the peer did not answer in time: the connection is gone
  kClosed,    // the connection is closed, reset, or was never there
  kProtocol,  // the peer's answer is malformed or answers another request: the connection is gone
  kRefused,   // the peer refused the request as a whole (an error class and code)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), set_(true), kind_(kind) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  // The same text with another kind.
  Error As(ErrorKind kind) const { return Error(text_, kind); }

  friend bool operator==(const Error& a, const Error& b) { return a.set_ == b.set_ && a.text_ == b.text_; }

 private:
  std::string text_;
  bool set_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
};

// A value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
