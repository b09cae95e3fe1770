// The storage daemon's node and export options, their JSON text and its
// command line; opening an image through the service's own descriptor.
#include "services/velto-layers/block_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/text.h"

namespace layers {

namespace json = boost::json;

std::string IdentityKey(const ImageVersion& image) {
  return fmt::format("{}@{}-{}-{}-{}", image.name, image.dev, image.ino, image.size, image.mtimeNs);
}

std::string DescriptorPath(pid_t pid, int fd) {
  return fmt::format("/proc/{}/fd/{}", pid, fd);
}

json::object BaseOptions(std::string_view node, std::string_view imageFdPath) {
  json::object file;
  file["driver"] = "file";
  file["filename"] = imageFdPath;
  json::object o;
  o["driver"] = "raw";
  o["node-name"] = node;
  o["read-only"] = true;
  o["file"] = std::move(file);
  return o;
}

json::object LayerOptions(std::string_view node, std::string_view base, std::string_view path,
                          bool noFlush) {
  json::object cache;
  cache["no-flush"] = noFlush;
  json::object file;
  file["driver"] = "file";
  file["filename"] = path;
  file["cache"] = cache;
  json::object o;
  o["driver"] = "qcow2";
  o["node-name"] = node;
  // A node, not a name: the header's backing file name is never opened.
  o["backing"] = base;
  o["cache"] = std::move(cache);
  o["file"] = std::move(file);
  return o;
}

json::object FrontOptions(std::string_view front, std::string_view node) {
  json::object o;
  o["driver"] = "raw";
  o["node-name"] = front;
  o["file"] = node;
  return o;
}

json::object ExportOptions(std::string_view exportId, std::string_view node,
                           std::string_view mountPoint) {
  json::object o;
  o["type"] = "fuse";
  o["id"] = exportId;
  o["node-name"] = node;
  o["mountpoint"] = mountPoint;
  o["writable"] = true;
  o["allow-other"] = "on";
  return o;
}

json::object WithAio(const json::object& options, bool ioUring) {
  json::object o = options;
  if (!ioUring) return o;
  auto* file = o.if_contains("file");
  if (file == nullptr || !file->is_object()) return o;
  file->as_object()["aio"] = "io_uring";
  return o;
}

namespace {

void appendEscape(std::string& out, uint32_t unit) {
  out += fmt::format("\\u{:04x}", unit);
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            appendEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = veltolayers::DecodeUTF8(s, i, cp);
    if (len == 0) {
      len = 1;
      // A byte of a name that is no UTF-8, as the system's file names keep it.
      appendEscape(out, 0xdc00u + b);
    } else if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      appendEscape(out, 0xd800 + (v >> 10));
      appendEscape(out, 0xdc00 + (v & 0x3ff));
    } else {
      appendEscape(out, static_cast<uint32_t>(cp));
    }
    i += len;
  }
  out += '"';
}

void appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += fmt::format("{}", v.get_int64());
      break;
    case json::kind::uint64:
      out += fmt::format("{}", v.get_uint64());
      break;
    case json::kind::double_:
      out += fmt::format("{}", v.get_double());
      break;
    case json::kind::string:
      appendString(out, v.get_string());
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendString(out, m.key());
        out += ':';
        appendValue(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string EncodeOptions(const json::value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string MountPoint(std::string_view exportsDir, std::string_view hyphenMac,
                       std::string_view exportId) {
  return fmt::format("{}/{}.{}", exportsDir, hyphenMac, exportId);
}

std::vector<std::string> DaemonArgv(const std::string& binary,
                                    const std::vector<json::object>& nodes,
                                    const std::vector<json::object>& exports,
                                    const std::string& qmpPath) {
  std::vector<std::string> argv{binary};
  argv.reserve(1 + 2 * (nodes.size() + exports.size()) + 4);
  for (const auto& n : nodes) {
    argv.emplace_back("--blockdev");
    argv.push_back(EncodeOptions(n));
  }
  for (const auto& e : exports) {
    argv.emplace_back("--export");
    argv.push_back(EncodeOptions(e));
  }
  argv.emplace_back("--chardev");
  argv.push_back(fmt::format("socket,id=qmp,path={},server=on,wait=off", qmpPath));
  argv.emplace_back("--monitor");
  argv.emplace_back("chardev=qmp");
  return argv;
}

velto::Result<Fd> OpenImage(const ImageVersion& image) {
  Fd fd(::open(image.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return velto::Fail(
        velto::Error::WithCode(fmt::format("image '{}' cannot be opened: {}",
                                           veltolayers::Printable(image.name), StrError(errno)),
                               kImageUnusable));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != image.dev ||
      static_cast<uint64_t>(st.st_ino) != image.ino || st.st_size != image.size ||
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != image.mtimeNs) {
    return velto::Fail(
        velto::Error::WithCode(fmt::format("image '{}' changed while it was opened; try again",
                                           veltolayers::Printable(image.name)),
                               kImageUnusable));
  }
  return fd;
}

}  // namespace layers
