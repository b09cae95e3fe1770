// Errors as values: every fallible operation returns Result<T> (velto::expected, i.e.
// std::expected). An Error carries its own message and, when one layer wraps another, the inner
// error, so a caller can both print "context: inner" and inspect the cause.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/lib/expected.h"

namespace velto {

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // An error of a library that has codes of its own (SQLite's result codes),
  // so that a caller can tell a passing condition from a lasting one.
  static Error WithCode(std::string message, int code);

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
  // The library code (WithCode) of this error or, failing that, its nearest cause; 0 if none.
  int code() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  int code_ = 0;
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline unexpected<Error> Fail(std::string message) {
  return unexpected(Error(std::move(message)));
}
inline unexpected<Error> Fail(Error e) {
  return unexpected(std::move(e));
}

// The system's description of an errno value in the conventional lower-case
// form used inside error chains ("no such file or directory").
std::string SystemErrorText(int err);

}  // namespace velto
