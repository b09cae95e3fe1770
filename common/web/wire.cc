#include "common/web/wire.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/web/static_files.h"

namespace web {

namespace http = boost::beast::http;

namespace {

using Parser = http::request_parser<http::string_body>;

void appendReason(std::string& out, int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r == "<unknown-status>") {
    out += "status code ";
    out += fmt::format_int(status).str();
  } else {
    out.append(r.data(), r.size());
  }
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + ('a' - 'A')) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// "Date: ..." changes once a second; each thread formats it once per second.
const std::string& dateHeader() {
  thread_local std::time_t second = -1;
  thread_local std::string line;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    line = "Date: " + FormatHTTPDate(now) + "\r\n";
    second = now;
  }
  return line;
}

bool equalsFold(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && startsWithFold(s, lower);
}

// The framing and host rules the parser leaves to its user. A body is framed
// by Content-Length or by "Transfer-Encoding: chunked" alone: any other
// coding (or list of codings, or "chunked" in an HTTP/1.0 request) leaves the
// body's end unknown, and reading on would take the body for the next request.
// The parser itself refuses Content-Length beside Transfer-Encoding, and
// differing Content-Lengths. Two Host fields leave the target's host unknown.
// The fields are copied to `*fields` as they are now: the parser later adds
// the trailer fields of a chunked body to the same set, which must never pass
// for header fields.
bool takeHeader(const Parser& parser, std::vector<HeaderField>* fields) {
  const auto& msg = parser.get();
  int hosts = 0, encodings = 0;
  bool chunked = false;
  fields->clear();
  for (const auto& f : msg) {
    fields->push_back({std::string(f.name_string()), std::string(f.value())});
    if (f.name() == http::field::host) {
      ++hosts;
    } else if (f.name() == http::field::transfer_encoding) {
      ++encodings;
      chunked = equalsFold(f.value(), "chunked");
    }
  }
  if (hosts > 1) return false;
  return encodings == 0 || (encodings == 1 && chunked && msg.version() >= 11);
}

}  // namespace

struct RequestParser::Impl {
  std::optional<Parser> parser;
  bool headerChecked = false;       // takeHeader() ran for this request
  std::vector<HeaderField> fields;  // of the header, in arrival order
  bool keepAlive = false;           // as the header has it
};

RequestParser::RequestParser() = default;
RequestParser::~RequestParser() = default;

void RequestParser::Start(size_t headerLimit, size_t bodyLimit) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // a connection that sends nothing costs none
  Parser& p = impl_->parser.emplace();
  impl_->headerChecked = false;
  p.header_limit(static_cast<std::uint32_t>(headerLimit));
  p.body_limit(bodyLimit);
  p.eager(false);  // until the header is checked
}

bool RequestParser::Started() const {
  return impl_ && impl_->parser.has_value();
}

void RequestParser::Reset() {
  if (impl_) impl_->parser.reset();
}

size_t RequestParser::Put(std::string_view data, int* status) {
  Impl& im = *impl_;
  Parser& p = *im.parser;
  size_t used = 0;
  while (true) {
    boost::beast::error_code ec;
    used += p.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec == http::error::body_limit) {
      *status = 413;
    } else if (ec == http::error::header_limit) {
      *status = 431;
    } else if (ec) {
      *status = 400;
    } else {
      *status = 0;
    }
    if (*status != 0 || im.headerChecked || !p.is_header_done()) return used;
    // The parser stops after the header until told to go on (eager), so the
    // header is checked before any of the body is read.
    im.headerChecked = true;
    im.keepAlive = p.get().keep_alive();
    if (!takeHeader(p, &im.fields)) {
      *status = 400;
      return used;
    }
    p.eager(true);
    if (p.is_done() || used == data.size()) return used;
  }
}

bool RequestParser::HeaderDone() const {
  return impl_->parser->is_header_done();
}

bool RequestParser::Done() const {
  return impl_->parser->is_done();
}

bool RequestParser::ExpectsContinue() const {
  return startsWithFold(impl_->parser->get()[http::field::expect], "100-continue");
}

void RequestParser::Take(Request& req, bool* keepAlive, bool* http10) {
  auto& msg = impl_->parser->get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.headers = std::move(impl_->fields);
  impl_->fields.clear();
  req.body = std::move(msg.body());
  *keepAlive = impl_->keepAlive;
  *http10 = msg.version() < 11;
  impl_->parser.reset();
}

void SplitTarget(std::string_view target, std::string* rawPath, std::string* query) {
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      *rawPath = "/";
      *query = std::string(target.substr(1));
      return;
    }
  }
  size_t q = target.find('?');
  *rawPath = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

bool AppendResponseHead(std::string& out, const Response& resp, bool head, bool keepAlive,
                        bool http10) {
  const int status = resp.status;
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  out += "HTTP/1.1 ";
  fmt::format_int code(status);
  out.append(code.data(), code.size());
  out += ' ';
  appendReason(out, status);
  out += "\r\n";
  for (const auto& h : resp.headers) {
    if (h.name.size() == 14 && startsWithFold(h.name, "content-length")) continue;
    if (h.name.size() == 10 && startsWithFold(h.name, "connection")) continue;
    // Header values never carry line breaks onto the wire.
    if (std::ranges::any_of(h.value, [](char ch) { return ch == '\r' || ch == '\n'; }) ||
        std::ranges::any_of(
            h.name, [](char ch) { return ch == '\r' || ch == '\n' || ch == ':' || ch == ' '; })) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += dateHeader();
  if (!bodyless) {
    out += "Content-Length: ";
    fmt::format_int length(resp.BodyLength());
    out.append(length.data(), length.size());
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return !bodyless && !head;
}

std::string PlainReply(int status, std::string_view text) {
  std::string reason;
  appendReason(reason, status);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reason, text.size(), text);
}

}  // namespace web
