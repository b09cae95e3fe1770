// The handler-facing side of the HTTP layer: one request in, one response
// out. Nothing here depends on the server's wire library, so handler files
// compile quickly; the server (server.h) turns sockets into these values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/lib/fd.h"

namespace web {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFoundText = "404 page not found";

struct HeaderField {
  std::string name;
  std::string value;
};

// An open file descriptor owned by a response; closed on destruction.
using UniqueFd = velto::Fd;

class Request {
 public:
  std::string method;                // as sent, e.g. "GET" (case preserved)
  std::string target;                // request target as sent, e.g. "/api/clients?x=1"
  std::string rawPath;               // path part of the target, still percent-encoded
  std::string path;                  // percent-decoded path; routes match on this
  std::string query;                 // text after '?', undecoded, without the '?'
  std::vector<HeaderField> headers;  // in arrival order
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer ("[v6]:port" for IPv6)
  std::string clientIP;    // the peer's address without the port
  std::vector<std::pair<std::string, std::string>> params;  // filled by the router
  // The matched route's pattern as registered ("/api/clients/:mac") and its
  // position in the route table, filled by the router; "" and -1 when no
  // route matched. The pattern stays valid while the router lives.
  std::string_view route;
  int routeIndex = -1;

  // Value of the path parameter `name` (":mac" → Param("mac")), or "" when absent.
  std::string_view Param(std::string_view name) const;
  // First value of a header, matched without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

class Response {
 public:
  int status = 200;
  std::vector<HeaderField> headers;  // written in this order
  std::string body;

  // Part of a file to send as the body instead of `body` (static files).
  struct FileBody {
    UniqueFd fd;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::optional<FileBody> file;

  // Replaces every earlier value of the header (name compared without case),
  // keeping the position of the first one.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  std::optional<std::string_view> Header(std::string_view name) const;

  // A reply whose body is already encoded JSON, with the JSON content type.
  void JSON(int code, std::string jsonText);
  // {"error":"<text>"} with `code`.
  void Error(int code, std::string_view text);
  // A plain-text reply ("text/plain; charset=utf-8").
  void Text(int code, std::string text);

  // Length of the body that goes on the wire (file part or text).
  uint64_t BodyLength() const { return file ? file->length : body.size(); }
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace web
