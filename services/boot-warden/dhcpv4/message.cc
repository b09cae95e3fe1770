#include "services/boot-warden/dhcpv4/message.h"

#include <fmt/format.h>

#include <algorithm>

namespace dhcpv4 {
namespace {

constexpr uint8_t kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr size_t kCookieOffset = kHeaderSize;
constexpr size_t kOptionsOffset = kHeaderSize + 4;
constexpr size_t kChaddrSize = 16;
constexpr size_t kSnameSize = 64;
constexpr size_t kFileSize = 128;
constexpr size_t kMaxOptionChunk = 255;

// Offsets of the fixed header (RFC 2131, figure 1).
constexpr size_t kOffXid = 4, kOffSecs = 8, kOffFlags = 10, kOffCiaddr = 12, kOffYiaddr = 16,
                 kOffSiaddr = 20, kOffGiaddr = 24, kOffChaddr = 28, kOffSname = 44, kOffFile = 108;

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

IPv4 GetIPv4(std::span<const uint8_t> b, size_t at) {
  return {b[at], b[at + 1], b[at + 2], b[at + 3]};
}

// A NUL-terminated text inside a fixed field; the whole field when no NUL.
std::string GetText(std::span<const uint8_t> b, size_t at, size_t size) {
  auto field = b.subspan(at, size);
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutBytes(std::vector<uint8_t>& b, size_t at, std::span<const uint8_t> v, size_t limit) {
  std::copy_n(v.begin(), std::min(v.size(), limit), b.begin() + static_cast<ptrdiff_t>(at));
}

// Bytes an option value takes on the wire: one code+length pair per chunk of
// at most 255 bytes, and one pair for an empty value.
size_t EncodedOptionSize(size_t valueSize) {
  size_t chunks = valueSize == 0 ? 1 : (valueSize + kMaxOptionChunk - 1) / kMaxOptionChunk;
  return 2 * chunks + valueSize;
}

}  // namespace

const std::vector<uint8_t>* Message::Option(uint8_t code) const {
  const auto& slot = options[code];
  return slot ? &*slot : nullptr;
}

void Message::SetOption(uint8_t code, std::vector<uint8_t> value) {
  if (code == kOptPad || code == kOptEnd) return;
  options[code] = std::move(value);
}

uint8_t Message::Type() const {
  const auto* v = Option(kOptMessageType);
  return v != nullptr && v->size() == 1 ? (*v)[0] : 0;
}

velto::Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kOptionsOffset) {
    return velto::Fail(fmt::format("message too short: {} bytes", d.size()));
  }
  if (!std::equal(std::begin(kMagicCookie), std::end(kMagicCookie), d.begin() + kCookieOffset)) {
    return velto::Fail("bad magic cookie");
  }
  Message m;
  m.op = d[0];
  m.htype = d[1];
  m.hlen = d[2];
  m.hops = d[3];
  m.xid = Get32(d, kOffXid);
  m.secs = Get16(d, kOffSecs);
  m.flags = Get16(d, kOffFlags);
  m.ciaddr = GetIPv4(d, kOffCiaddr);
  m.yiaddr = GetIPv4(d, kOffYiaddr);
  m.siaddr = GetIPv4(d, kOffSiaddr);
  m.giaddr = GetIPv4(d, kOffGiaddr);
  size_t hwlen = std::min<size_t>(m.hlen, kChaddrSize);
  m.chaddr.assign(d.begin() + kOffChaddr, d.begin() + static_cast<ptrdiff_t>(kOffChaddr + hwlen));
  m.sname = GetText(d, kOffSname, kSnameSize);
  m.file = GetText(d, kOffFile, kFileSize);

  size_t i = kOptionsOffset;
  while (i < d.size()) {
    uint8_t code = d[i];
    if (code == kOptPad) {
      ++i;
      continue;
    }
    if (code == kOptEnd) break;
    if (i + 1 >= d.size()) {
      return velto::Fail(fmt::format("option {} has no length byte", code));
    }
    size_t len = d[i + 1];
    if (len > d.size() - (i + 2)) {
      return velto::Fail(fmt::format("option {} runs past the end of the message", code));
    }
    auto value = d.subspan(i + 2, len);
    auto& slot = m.options[code];
    if (!slot) slot.emplace();
    slot->insert(slot->end(), value.begin(), value.end());  // RFC 3396 concatenation
    i += 2 + len;
  }
  return m;
}

std::vector<uint8_t> Encode(const Message& m) {
  size_t size = kOptionsOffset + 1;  // header, cookie, end option
  for (int code = 1; code < kOptEnd; ++code) {
    if (const auto& v = m.options[static_cast<size_t>(code)]) size += EncodedOptionSize(v->size());
  }
  std::vector<uint8_t> b(std::max(size, kMinMessageSize), 0);

  b[0] = m.op;
  b[1] = m.htype;
  b[2] = m.hlen;
  b[3] = m.hops;
  Put32(b, kOffXid, m.xid);
  Put16(b, kOffSecs, m.secs);
  Put16(b, kOffFlags, m.flags);
  PutBytes(b, kOffCiaddr, m.ciaddr, 4);
  PutBytes(b, kOffYiaddr, m.yiaddr, 4);
  PutBytes(b, kOffSiaddr, m.siaddr, 4);
  PutBytes(b, kOffGiaddr, m.giaddr, 4);
  PutBytes(b, kOffChaddr, m.chaddr, kChaddrSize);
  // The fixed texts keep at least one terminating NUL.
  PutBytes(b, kOffSname,
           std::span(reinterpret_cast<const uint8_t*>(m.sname.data()), m.sname.size()),
           kSnameSize - 1);
  PutBytes(b, kOffFile, std::span(reinterpret_cast<const uint8_t*>(m.file.data()), m.file.size()),
           kFileSize - 1);
  PutBytes(b, kCookieOffset, kMagicCookie, 4);

  size_t at = kOptionsOffset;
  for (int code = 1; code < kOptEnd; ++code) {
    const auto& v = m.options[static_cast<size_t>(code)];
    if (!v) continue;
    size_t done = 0;
    do {
      size_t chunk = std::min(v->size() - done, kMaxOptionChunk);
      b[at++] = static_cast<uint8_t>(code);
      b[at++] = static_cast<uint8_t>(chunk);
      std::copy_n(v->begin() + static_cast<ptrdiff_t>(done), chunk,
                  b.begin() + static_cast<ptrdiff_t>(at));
      at += chunk;
      done += chunk;
    } while (done < v->size());
  }
  b[at] = kOptEnd;
  return b;
}

std::string FormatHardwareAddr(std::span<const uint8_t> addr) {
  std::string out;
  out.reserve(addr.size() * 3);
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", addr[i]);
  }
  return out;
}

std::string FormatIPv4(const IPv4& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace dhcpv4
