#include "common/lib/error.h"

#include <cctype>
#include <cstring>

namespace velto {

Error Error::Wrap(const std::string& context, Error inner) {
  Error outer(context + ": " + inner.message_);
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error Error::FromErrno(const std::string& what, int err) {
  return Error(what + ": " + SystemErrorText(err), err);
}

Error Error::WithCode(std::string message, int code) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_)
    e = e->cause_.get();
  return *e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

std::string SystemErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // strerror capitalises the first word; error chains read as one sentence.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace velto
