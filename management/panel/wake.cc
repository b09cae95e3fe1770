#include "management/panel/wake.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/db/sqlite.h"
#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "common/registry/naming.h"
#include "common/web/bind.h"
#include "common/web/json.h"
#include "management/panel/failure.h"
#include "management/panel/globals.h"

namespace panel {

namespace {

constexpr std::string_view kNotFound = "Client not found";
constexpr std::string_view kSendFailed = "Failed to send wake packets";

// Enough for any boot server; a host with more addresses is listed in part.
constexpr size_t kMaxInterfaceAddresses = 65536;

constexpr std::string_view kFindClientSQL =
    "SELECT 1 FROM clients WHERE lower(replace(mac_address, '-', ':')) = ?1 LIMIT 1";
constexpr std::string_view kAllMACsSQL = "SELECT mac_address FROM clients";
constexpr std::string_view kRoomMACsSQL = "SELECT mac_address FROM clients WHERE location = ?1";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string formatIPv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

velto::Error noBroadcast(std::string_view why) {
  return velto::Error(
      fmt::format("no broadcast address for wake packets ({}): set [network] wake_broadcast", why));
}

// The broadcast address for this request, or nullopt once 503 is answered.
std::optional<std::string> broadcastFor(const WakeService& s, const web::Request& req,
                                        web::Response& res) {
  std::vector<InterfaceAddress> interfaces;
  if (s.wakeBroadcast.empty()) {
    auto found = LocalInterfaces();
    if (!found) {
      velto::Log("wake ({} {}): {}", req.method, velto::QuoteText(req.path),
                 found.error().message());
      res.Error(
          503,
          noBroadcast("the interfaces cannot be listed: " + found.error().message()).message());
      return std::nullopt;
    }
    interfaces = std::move(*found);
  }
  auto chosen = ChooseWakeBroadcast(s.wakeBroadcast, s.listenAddress, interfaces);
  if (!chosen) {
    res.Error(503, chosen.error().message());
    return std::nullopt;
  }
  return std::move(*chosen);
}

// Sends and answers: 200 with `notFound` when given, 500 on a send failure.
void wakeAndAnswer(WakeService& s, const web::Request& req, web::Response& res,
                   const std::string& broadcast, std::span<const MACBytes> macs,
                   const std::vector<std::string>* notFound) {
  WakeResult done = SendWakePackets(broadcast, macs, s.pacer);
  web::JsonWriter w;
  w.BeginObject();
  if (done.error) {
    velto::Log("{} ({} {}): {}", kSendFailed, req.method, velto::QuoteText(req.path),
               done.error->message());
    w.Field("error", kSendFailed).Field("sent", static_cast<uint64_t>(done.sent)).EndObject();
    return res.JSON(500, w.Take());
  }
  w.Field("broadcast", broadcast);
  if (notFound != nullptr) {
    w.Key("not_found").BeginArray();
    for (const auto& mac : *notFound)
      w.String(mac);
    w.EndArray();
  }
  w.Field("sent", static_cast<uint64_t>(done.sent)).EndObject();
  res.JSON(200, w.Take());
}

}  // namespace

std::optional<MACBytes> ParseMACBytes(std::string_view mac) {
  if (!registry::isValidMAC(mac)) return std::nullopt;
  MACBytes out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(hexDigit(mac[3 * i]) << 4 | hexDigit(mac[3 * i + 1]));
  }
  return out;
}

MagicPacketBytes MagicPacket(const MACBytes& mac) {
  MagicPacketBytes p{};
  std::fill_n(p.begin(), 6, uint8_t{0xFF});
  for (size_t i = 0; i < 16; ++i)
    std::copy(mac.begin(), mac.end(), p.begin() + 6 + 6 * static_cast<ptrdiff_t>(i));
  return p;
}

uint32_t SubnetBroadcast(uint32_t address, uint32_t netmask) {
  return address | ~netmask;
}

velto::Status CheckWakeBroadcast(std::string_view wakeBroadcast) {
  if (wakeBroadcast.empty() || parseIPv4(wakeBroadcast)) return {};
  return velto::Fail(
      fmt::format("invalid wake_broadcast: {} (must be an IPv4 address such as "
                  "192.168.1.255)",
                  velto::QuoteText(wakeBroadcast)));
}

velto::Result<std::string> ChooseWakeBroadcast(std::string_view wakeBroadcast,
                                               std::string_view listenAddress,
                                               std::span<const InterfaceAddress> interfaces) {
  if (!wakeBroadcast.empty()) {
    auto set = parseIPv4(wakeBroadcast);
    if (!set) return velto::Fail(CheckWakeBroadcast(wakeBroadcast).error());
    return formatIPv4(*set);
  }
  if (listenAddress.empty()) return velto::Fail(noBroadcast("listen_address is not set"));
  auto listen = parseIPv4(listenAddress);
  if (!listen) {
    return velto::Fail(noBroadcast(
        fmt::format("listen_address {} is not an IPv4 address", velto::QuoteText(listenAddress))));
  }
  const InterfaceAddress* carrier = nullptr;
  for (const auto& ifa : interfaces) {
    if (ifa.address != *listen) continue;
    bool hasBroadcast = (ifa.flags & IFF_BROADCAST) != 0 && (ifa.flags & IFF_LOOPBACK) == 0 &&
                        (ifa.flags & IFF_POINTOPOINT) == 0 && (~ifa.netmask >> 1) != 0;
    if (hasBroadcast) return formatIPv4(SubnetBroadcast(ifa.address, ifa.netmask));
    if (carrier == nullptr) carrier = &ifa;
  }
  if (carrier == nullptr) {
    return velto::Fail(
        noBroadcast(fmt::format("no interface has listen_address {}", formatIPv4(*listen))));
  }
  return velto::Fail(noBroadcast(fmt::format("interface {} of listen_address {} has none",
                                             carrier->name, formatIPv4(*listen))));
}

velto::Result<std::vector<InterfaceAddress>> LocalInterfaces() {
  // The interface ioctls of an AF_INET socket rather than getifaddrs, which
  // needs a netlink socket: velto-panel.service allows only AF_INET, AF_INET6
  // and AF_UNIX.
  web::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return velto::Fail(velto::Error::FromErrno("interface list: socket", errno));
  std::vector<ifreq> list(64);
  ifconf conf{};
  for (;;) {
    conf.ifc_len = static_cast<int>(list.size() * sizeof(ifreq));
    conf.ifc_req = list.data();
    if (::ioctl(fd.get(), SIOCGIFCONF, &conf) != 0) {
      return velto::Fail(velto::Error::FromErrno("interface list: SIOCGIFCONF", errno));
    }
    // A full buffer may have been cut short: ask again with more room.
    if (static_cast<size_t>(conf.ifc_len) < list.size() * sizeof(ifreq)) break;
    if (list.size() >= kMaxInterfaceAddresses) break;
    list.resize(list.size() * 2);
  }
  list.resize(static_cast<size_t>(conf.ifc_len) / sizeof(ifreq));
  std::vector<InterfaceAddress> out;
  for (const ifreq& r : list) {
    if (r.ifr_addr.sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.name.assign(r.ifr_name, ::strnlen(r.ifr_name, IFNAMSIZ));
    a.address = ntohl(reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr);
    ifreq q{};
    std::memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &q) != 0) continue;  // gone meanwhile
    a.flags = static_cast<unsigned short>(q.ifr_flags);
    // With the address given, the kernel answers that address's own mask
    // (an interface may carry several).
    q = ifreq{};
    std::memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
    q.ifr_addr = r.ifr_addr;
    if (::ioctl(fd.get(), SIOCGIFNETMASK, &q) != 0) continue;
    a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(&q.ifr_netmask)->sin_addr.s_addr);
    out.push_back(std::move(a));
  }
  return out;
}

velto::Result<WakeSelection> BindWakeRequest(std::string_view body) {
  WakeSelection sel;
  const web::BindField fields[] = {
      {"location", "Location", &sel.location},
      {"mac_addresses", "MACAddresses", nullptr, false, &sel.macs},
  };
  if (auto bound = web::BindJSON(body, "WakeRequest", fields); !bound) {
    return velto::Fail(bound.error());
  }
  if (sel.location && sel.location->empty()) sel.location.reset();
  if (sel.location && sel.macs) {
    return velto::Fail("location and mac_addresses cannot be given together");
  }
  if (!sel.location && !sel.macs) return velto::Fail("location or mac_addresses is required");
  return sel;
}

Pacer::Clock::time_point Pacer::Reserve(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Clock::time_point slot = std::max(now, next_);
  next_ = slot + gap_;
  return slot;
}

WakeResult SendWakePackets(const std::string& broadcast, std::span<const MACBytes> macs,
                           Pacer& pacer) {
  WakeResult r;
  if (macs.empty()) return r;
  const std::string what = fmt::format("send wake packet to {}:{}", broadcast, kWakePort);
  auto to = parseIPv4(broadcast);
  if (!to) {
    r.error = velto::Error(what + ": not an IPv4 address");
    return r;
  }
  web::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    r.error = velto::Error::FromErrno("wake socket", errno);
    return r;
  }
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    r.error = velto::Error::FromErrno("wake socket: SO_BROADCAST", errno);
    return r;
  }
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kWakePort);
  dest.sin_addr.s_addr = htonl(*to);
  for (const MACBytes& mac : macs) {
    const MagicPacketBytes packet = MagicPacket(mac);
    std::this_thread::sleep_until(pacer.Reserve(Pacer::Clock::now()));
    ssize_t n;
    do {
      n = ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                   sizeof dest);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      r.error = velto::Error::FromErrno(what, errno);
      return r;
    }
    ++r.sent;
  }
  return r;
}

web::Handler WakeClient(WakeService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    std::string_view sent = req.Param("mac");
    auto mac = ParseMACBytes(sent);
    if (!mac) return res.Error(404, kNotFound);
    {  // the registry is closed before packets go out
      auto db = db::Database::Open(dbPath);
      if (!db) return internalError(req, res, "Failed to open database", db.error());
      const db::Value args[] = {registry::CanonicalMAC(sent)};
      auto stmt = db->Prepare(kFindClientSQL, args);
      if (!stmt) return internalError(req, res, "Failed to query client", stmt.error());
      auto found = stmt->Step();
      if (!found) return internalError(req, res, "Failed to query client", found.error());
      if (!*found) return res.Error(404, kNotFound);
    }
    auto broadcast = broadcastFor(s, req, res);
    if (!broadcast) return;
    const MACBytes one[] = {*mac};
    wakeAndAnswer(s, req, res, *broadcast, one, nullptr);
  };
}

web::Handler WakeMany(WakeService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    auto sel = BindWakeRequest(req.body);
    if (!sel) return res.Error(400, sel.error().message());
    std::vector<MACBytes> macs;
    std::vector<std::string> notFound;
    {  // the registry is closed before packets go out
      auto db = db::Database::Open(dbPath);
      if (!db) return internalError(req, res, "Failed to open database", db.error());
      std::vector<db::Value> args;
      if (sel->location) args.emplace_back(*sel->location);
      auto stmt = db->Prepare(sel->location ? kRoomMACsSQL : kAllMACsSQL, args);
      if (!stmt) return internalError(req, res, "Failed to query clients", stmt.error());
      std::set<std::string> registered;  // canonical
      while (true) {
        auto more = stmt->Step();
        if (!more) return internalError(req, res, "Failed to query clients", more.error());
        if (!*more) break;
        auto stored = stmt->TextView(0);
        // A row another program wrote with a MAC of no valid form wakes nothing.
        if (stored && registry::isValidMAC(*stored)) {
          registered.insert(registry::CanonicalMAC(*stored));
        }
      }
      std::set<std::string> chosen;
      if (sel->location) {
        for (const auto& mac : registered)  // one packet per client, in MAC order
          macs.push_back(*ParseMACBytes(mac));
      } else {
        std::set<std::string> missing;
        for (const auto& given : *sel->macs) {
          if (registry::isValidMAC(given)) {
            std::string canonical = registry::CanonicalMAC(given);
            if (registered.contains(canonical)) {
              if (chosen.insert(canonical).second) macs.push_back(*ParseMACBytes(canonical));
              continue;
            }
          }
          if (missing.insert(given).second) notFound.push_back(given);
        }
      }
    }
    auto broadcast = broadcastFor(s, req, res);
    if (!broadcast) return;
    wakeAndAnswer(s, req, res, *broadcast, macs, &notFound);
  };
}

}  // namespace panel
