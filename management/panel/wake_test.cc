#include "management/panel/wake.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace panel {
namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

constexpr uint32_t prefix(int bits) {
  return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

TEST(Wake, MagicPacketIsSixFFThenTheMACSixteenTimes) {
  // Written out whole: a wrong count, order or offset shows as a byte diff.
  const std::string want =
      "ffffffffffff"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00"
      "0012fe34ab00";
  auto mac = ParseMACBytes("00:12:FE:34:ab:00");
  ASSERT_TRUE(mac);
  MagicPacketBytes p = MagicPacket(*mac);
  EXPECT_EQ(p.size(), 102u);
  EXPECT_EQ(hex(p), want);
}

TEST(Wake, ParsesEverySpellingTheRegistryAccepts) {
  const struct {
    const char* text;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
      {"AA-BB-CC-DD-EE-FF", "aabbccddeeff"},
      {"01:23-45:67-89:aB", "0123456789ab"},
      {"00:00:00:00:00:00", "000000000000"},
      {"aa:bb:cc:dd:ee", nullptr},
      {"aa:bb:cc:dd:ee:fg", nullptr},
      {"aabb.ccdd.eeff", nullptr},
      {" aa:bb:cc:dd:ee:ff", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mac = ParseMACBytes(c.text);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(mac);
    } else {
      ASSERT_TRUE(mac);
      EXPECT_EQ(hex(*mac), c.bytes);
    }
  }
}

TEST(Wake, SubnetBroadcastSetsEveryHostBit) {
  const struct {
    uint32_t address;
    int bits;
    uint32_t want;
  } cases[] = {
      {ip(192, 0, 2, 1), 24, ip(192, 0, 2, 255)},
      {ip(10, 1, 2, 3), 8, ip(10, 255, 255, 255)},
      {ip(172, 16, 5, 4), 20, ip(172, 16, 15, 255)},
      {ip(192, 168, 1, 77), 30, ip(192, 168, 1, 79)},
      {ip(192, 168, 1, 255), 24, ip(192, 168, 1, 255)},
      {ip(10, 0, 0, 1), 0, ip(255, 255, 255, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(SubnetBroadcast(c.address, prefix(c.bits)), c.want);
  }
}

TEST(Wake, ChoosesTheBroadcastOfTheListenAddressesInterface) {
  constexpr unsigned kEthernet = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
  const std::vector<InterfaceAddress> host = {
      {"lo", ip(127, 0, 0, 1), prefix(8), IFF_UP | IFF_LOOPBACK},
      {"eth0", ip(192, 0, 2, 1), prefix(24), kEthernet},
      {"eth1", ip(10, 20, 30, 40), prefix(16), kEthernet},
      {"eth1", ip(10, 99, 0, 1), prefix(32), kEthernet},
      {"eth2", ip(198, 51, 100, 4), prefix(31), kEthernet},
      {"tun0", ip(203, 0, 113, 9), prefix(24), IFF_UP | IFF_POINTOPOINT},
  };
  const std::string none = "no broadcast address for wake packets (";
  const std::string set = "): set [network] wake_broadcast";
  const struct {
    const char* wakeBroadcast;
    const char* listen;
    const char* want;  // the address, or the whole error
  } cases[] = {
      // The setting wins, whatever listen_address says.
      {"192.0.2.127", "10.20.30.40", "192.0.2.127"},
      {"255.255.255.255", "", "255.255.255.255"},
      {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
      {"10.0.0.256", "192.0.2.1",
       "invalid wake_broadcast: \"10.0.0.256\" (must be an IPv4 address such as 192.168.1.255)"},
      // Otherwise the subnet of the interface that carries listen_address.
      {"", "192.0.2.1", "192.0.2.255"},
      {"", "10.20.30.40", "10.20.255.255"},
      {"", "", "listen_address is not set"},
      {"", "2001:db8::1", "listen_address \"2001:db8::1\" is not an IPv4 address"},
      {"", "boot.example", "listen_address \"boot.example\" is not an IPv4 address"},
      {"", "192.0.2.2", "no interface has listen_address 192.0.2.2"},
      {"", "127.0.0.1", "interface lo of listen_address 127.0.0.1 has none"},
      {"", "10.99.0.1", "interface eth1 of listen_address 10.99.0.1 has none"},
      {"", "198.51.100.4", "interface eth2 of listen_address 198.51.100.4 has none"},
      {"", "203.0.113.9", "interface tun0 of listen_address 203.0.113.9 has none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wakeBroadcast) + " / " + c.listen);
    auto got = ChooseWakeBroadcast(c.wakeBroadcast, c.listen, host);
    std::string want = c.want;
    bool address = std::all_of(want.begin(), want.end(),
                               [](char ch) { return ch == '.' || (ch >= '0' && ch <= '9'); });
    if (address) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got) << *got;
      if (want.starts_with("invalid")) {
        EXPECT_EQ(got.error().message(), want);
      } else {
        EXPECT_EQ(got.error().message(), none + want + set);
      }
    }
  }
  // An address on two interfaces: the one with a broadcast serves.
  const std::vector<InterfaceAddress> twice = {
      {"tun0", ip(192, 0, 2, 1), prefix(32), IFF_UP | IFF_POINTOPOINT},
      {"eth0", ip(192, 0, 2, 1), prefix(25), kEthernet},
  };
  EXPECT_EQ(ChooseWakeBroadcast("", "192.0.2.1", twice).value_or(""), "192.0.2.127");
}

TEST(Wake, ChecksTheSettingAtStartUp) {
  for (const char* ok : {"", "192.0.2.255", "255.255.255.255", "10.0.0.1"}) {
    EXPECT_TRUE(CheckWakeBroadcast(ok)) << ok;
  }
  for (const char* bad : {"192.0.2", "192.0.2.255 ", "ff02::1", "broadcast", "1.2.3.4:9"}) {
    auto st = CheckWakeBroadcast(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "invalid wake_broadcast: \"" + std::string(bad) +
                                        "\" (must be an IPv4 address such as 192.168.1.255)");
  }
}

TEST(Wake, BindsARoomOrAListOfMACs) {
  using Macs = std::optional<std::vector<std::string>>;
  const struct {
    const char* body;
    std::optional<std::string> location;
    Macs macs;
    const char* error;  // nullptr: binds
  } cases[] = {
      {R"({"location":"Room 101"})", "Room 101", std::nullopt, nullptr},
      {R"({"Location":"Room 101","mac_addresses":null})", "Room 101", std::nullopt, nullptr},
      {R"({"mac_addresses":["aa:bb:cc:dd:ee:ff","x"]})", std::nullopt,
       std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "x"}, nullptr},
      {R"({"mac_addresses":[],"location":""})", std::nullopt, std::vector<std::string>{}, nullptr},
      {R"({"location":"R","mac_addresses":[]})",
       {},
       {},
       "location and mac_addresses cannot be given together"},
      {R"({})", {}, {}, "location or mac_addresses is required"},
      {R"({"location":""})", {}, {}, "location or mac_addresses is required"},
      {"null", {}, {}, "location or mac_addresses is required"},
      {"", {}, {}, "EOF"},
      {R"(["aa:bb:cc:dd:ee:ff"])",
       {},
       {},
       "json: cannot unmarshal array into value of type WakeRequest"},
      {R"({"mac_addresses":"aa:bb:cc:dd:ee:ff"})",
       {},
       {},
       "json: cannot unmarshal string into field WakeRequest.mac_addresses of type []string"},
      {R"({"mac_addresses":[1]})",
       {},
       {},
       "json: cannot unmarshal number into field WakeRequest.mac_addresses of type string"},
      {R"({"location":101})",
       {},
       {},
       "json: cannot unmarshal number into field WakeRequest.location of type string"},
      {R"({"location":"R")", {}, {}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = BindWakeRequest(c.body);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->location, c.location);
    EXPECT_EQ(got->macs, c.macs);
  }
}

TEST(Wake, PacerKeepsTheGapFromTheLastSlotOrNow) {
  using namespace std::chrono_literals;
  Pacer pacer(5ms);
  const Pacer::Clock::time_point t0{1h};
  EXPECT_EQ(pacer.Reserve(t0), t0);        // idle: at once
  EXPECT_EQ(pacer.Reserve(t0), t0 + 5ms);  // then one gap later
  EXPECT_EQ(pacer.Reserve(t0 + 1ms), t0 + 10ms);
  EXPECT_EQ(pacer.Reserve(t0 + 30ms), t0 + 30ms);  // idle again: no debt carried
  EXPECT_EQ(pacer.Reserve(t0 + 30ms), t0 + 35ms);
}

// Wake requests on several workers share one pacer: no two packets may get
// the same slot or slots closer than the gap.
TEST(WakeConcurrency, PacerHandsOutDistinctSlotsAcrossThreads) {
  using namespace std::chrono_literals;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  Pacer pacer(5ms);
  const Pacer::Clock::time_point t0{1h};
  std::vector<std::vector<Pacer::Clock::time_point>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          got[t].push_back(pacer.Reserve(t0));
      });
    }
  }
  std::vector<Pacer::Clock::time_point> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], t0 + i * 5ms) << i;
  }
}

}  // namespace
}  // namespace panel
