// Errors as values: every fallible operation returns Result<T> (std::expected).
// An Error carries its own message and, when one layer wraps another, the inner
// error, so a caller can both print "context: inner" and inspect the cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace velto {

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // "context: inner message", keeping `inner` reachable through cause().
  static Error Wrap(const std::string& context, Error inner);

  // "what: <system text for err>", e.g. "open /x: no such file or directory".
  static Error FromErrno(const std::string& what, int err);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr for a leaf error.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (itself when not wrapped).
  const Error& root() const;
  // errno of the system call behind this error or, failing that, its nearest cause; 0 if none.
  int sysErrno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}

// The system's description of an errno value in the conventional lower-case
// form used inside error chains ("no such file or directory").
std::string SystemErrorText(int err);

}  // namespace velto
