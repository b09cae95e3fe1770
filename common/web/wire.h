// The HTTP/1.1 wire format: reading a request from the bytes of a connection
// and writing the status line and header of a reply. wire.cc is the only file
// that includes the HTTP parser library (its headers are slow to compile);
// nothing here touches a socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/web/http.h"

namespace web {

// Reads one request at a time from a stream of bytes. One per connection; it
// can be started again for each request on the connection.
class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Begins a new request; any earlier one is dropped.
  void Start(size_t headerLimit, size_t bodyLimit);
  // True between Start() and Take() (or Reset()).
  bool Started() const;
  // Drops the request under way, if any.
  void Reset();

  // Parses from `data`; returns how many bytes were used (the rest belongs to
  // later calls or to the next request). `*status` is 0, or the status to
  // answer with before closing the connection: 413 for a body over its limit,
  // 431 for a header over its limit, 400 for anything malformed, including a
  // Transfer-Encoding other than "chunked" alone (its body's end is unknown,
  // so nothing after it on the connection can be read as a request), one
  // beside Content-Length, and two Host fields.
  size_t Put(std::string_view data, int* status);
  bool HeaderDone() const;
  bool Done() const;
  // The header asks for "100 Continue" before the body is sent.
  bool ExpectsContinue() const;

  // Moves the complete request into `req` (method, target, header fields,
  // body; the trailer fields of a chunked body are dropped) and ends it. `keepAlive`: the
  // connection may carry another request after the reply; `http10`: the request was HTTP/1.0.
  void Take(Request& req, bool* keepAlive, bool* http10);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits a request target into its undecoded path and query (an absolute
// target's scheme and authority are dropped).
void SplitTarget(std::string_view target, std::string* rawPath, std::string* query);

// Appends the status line and header of `resp` to `out`: the response's own
// fields (less any Content-Length, Connection, or field whose name or value
// would break a line), then Date, Content-Length (unless the status has no
// body) and Connection as `keepAlive` and `http10` need. True when the body
// follows on the wire (the status has one and the request was not HEAD).
bool AppendResponseHead(std::string& out, const Response& resp, bool head, bool keepAlive,
                        bool http10);

// A short plain-text reply written by the server itself (malformed requests,
// limits, no free connection slot); it closes the connection.
std::string PlainReply(int status, std::string_view text);

}  // namespace web
