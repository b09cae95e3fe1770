#include "common/lib/utils.h"

#include <sys/stat.h>

#include <cerrno>

namespace velto {

Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  return true;
}

}  // namespace velto
