#include "services/boot-warden/pxe.h"

#include <gtest/gtest.h>

#include <optional>

#include "services/boot-warden/config.h"

namespace bootwarden {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

dhcpv4::Message Request(std::optional<uint8_t> type, std::optional<std::string> vendor = {},
                        std::optional<Bytes> arch = {}) {
  dhcpv4::Message m;
  m.op = dhcpv4::kBootRequest;
  m.htype = 1;
  m.hlen = 6;
  m.chaddr = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  if (type) m.SetOption(dhcpv4::kOptMessageType, {*type});
  if (vendor) m.SetOption(dhcpv4::kOptVendorClass, B(*vendor));
  if (arch) m.SetOption(dhcpv4::kOptClientArch, *arch);
  return m;
}

DHCPConfig Config() {
  DHCPConfig c;
  c.Mode = "proxy";
  c.ListenAddress = "0.0.0.0";
  c.TFTPServerIP = {192, 0, 2, 10};
  c.TFTPServerHostname = "192.0.2.10";
  c.EnableBIOS = true;
  c.EnableUEFI = true;
  c.BIOSBootFile = "undionly.kpxe";
  c.UEFIBootFile = "ipxe.efi";
  return c;
}

TEST(ClientArch, NamesAndClasses) {
  struct Case {
    uint16_t arch;
    const char* name;
    bool bios, uefi;
  } cases[] = {
      {0, "BIOS (x86)", true, false},     {1, "PC98/PXE", true, false},
      {2, "EFI IA64", false, true},       {3, "Unknown (3)", false, false},
      {6, "Unknown (6)", false, true},    {7, "UEFI x86-64", false, true},
      {9, "UEFI x86", false, true},       {16, "UEFI HTTP Boot", false, true},
      {11, "Unknown (11)", false, false}, {65535, "Unknown (65535)", false, false},
  };
  for (const auto& c : cases) {
    ClientArch a(c.arch);
    EXPECT_EQ(a.String(), c.name) << c.arch;
    EXPECT_EQ(a.IsBIOS(), c.bios) << c.arch;
    EXPECT_EQ(a.IsUEFI(), c.uefi) << c.arch;
  }
}

TEST(MessageTypeName, KnownAndUnknown) {
  const char* known[] = {"DISCOVER", "OFFER", "REQUEST", "DECLINE",
                         "ACK",      "NAK",   "RELEASE", "INFORM"};
  for (int t = 1; t <= 8; ++t)
    EXPECT_EQ(MessageTypeName(t), known[t - 1]);
  EXPECT_EQ(MessageTypeName(0), "unknown (0)");
  EXPECT_EQ(MessageTypeName(9), "unknown (9)");
  EXPECT_EQ(MessageTypeName(255), "unknown (255)");
}

TEST(DetectPXEClient, ArchitectureAndVendorClass) {
  struct Case {
    const char* name;
    std::optional<std::string> vendor;
    std::optional<Bytes> arch;
    bool pxe;
    uint16_t want;
  } cases[] = {
      {"bare PXEClient is too short to infer", "PXEClient", {}, true, 0},
      {"lower-case vendor is no PXE client", "pxeclient:Arch:00007:UNDI:003016", {}, false, 0},
      {"no vendor class: option 93 alone", {}, Bytes{0, 7}, false, 7},
      {"one-byte option 93 is ignored", {}, Bytes{7}, false, 0},
      {"one-byte option 93, inference applies", "PXEClient:Arch:00009:UNDI:003016", Bytes{7}, true,
       9},
      {"only the first architecture counts", "PXEClient", Bytes{0, 7, 0, 0}, true, 7},
      {"option 93 wins over the text", "PXEClient:Arch:00000:UNDI:002001", Bytes{0, 7}, true, 7},
      {"explicit 0 is replaced by the text", "PXEClient:Arch:00007:UNDI:003016", Bytes{0, 0}, true,
       7},
      {"unlisted digits infer 0", "PXEClient:Arch:00011:UNDI:003016", {}, true, 0},
      {"no inference without the prefix", "XXEClient:Arch:00007:UNDI:003016", {}, false, 0},
      {"HTTP boot", {}, Bytes{0, 0x10}, false, 16},
      {"19 bytes are too short", "PXEClient:Arch:0000", {}, true, 0},
      {"20 bytes suffice", "PXEClient:Arch:00002", {}, true, 2},
      {"only bytes 15-19 are read", "PXEClientXXXXXX00006", {}, true, 6},
      {"empty option 60", "", {}, false, 0},
  };
  for (const auto& c : cases) {
    const PXEClient client = DetectPXEClient(Request(dhcpv4::kDiscover, c.vendor, c.arch));
    EXPECT_EQ(client.IsPXERequest, c.pxe) << c.name;
    EXPECT_EQ(client.Architecture.value, c.want) << c.name;
    EXPECT_EQ(client.VendorClass, c.vendor.value_or("")) << c.name;
  }
}

TEST(DetectPXEClient, MessageType) {
  EXPECT_EQ(DetectPXEClient(Request(dhcpv4::kRequest)).MessageType, dhcpv4::kRequest);
  // Without option 53, or with one that is not a single byte: type 0.
  EXPECT_EQ(DetectPXEClient(Request(std::nullopt)).MessageType, 0);
  dhcpv4::Message twoBytes = Request(std::nullopt);
  twoBytes.SetOption(dhcpv4::kOptMessageType, {1, 1});
  EXPECT_EQ(DetectPXEClient(twoBytes).MessageType, 0);
}

TEST(ShouldRespondToPXE, ByTypeVendorAndMode) {
  const std::string pxe = "PXEClient:Arch:00000:UNDI:002001";
  struct Case {
    std::optional<uint8_t> type;
    std::optional<std::string> vendor;
    bool proxy, full;
  } cases[] = {
      {dhcpv4::kDiscover, pxe, true, true},  {dhcpv4::kRequest, pxe, true, true},
      {dhcpv4::kDiscover, {}, false, true},  {dhcpv4::kRequest, "pxeclient", false, true},
      {dhcpv4::kInform, pxe, false, false},  {dhcpv4::kRelease, pxe, false, false},
      {dhcpv4::kDecline, pxe, false, false}, {dhcpv4::kOffer, pxe, false, false},
      {std::nullopt, pxe, false, false},     {42, pxe, false, false},
  };
  for (const auto& c : cases) {
    const PXEClient client = DetectPXEClient(Request(c.type, c.vendor));
    std::string what = MessageTypeName(client.MessageType) + " " + c.vendor.value_or("(none)");
    EXPECT_EQ(ShouldRespondToPXE(client, true), c.proxy) << "proxy " << what;
    EXPECT_EQ(ShouldRespondToPXE(client, false), c.full) << "full " << what;
  }
}

TEST(BuildPXEOptions, BootFileByArchitecture) {
  struct Case {
    uint16_t arch;
    bool bios, uefi;
    const char* file;  // nullptr: no options at all
  } cases[] = {
      {0, true, true, "undionly.kpxe"}, {1, true, true, "undionly.kpxe"},
      {7, true, true, "ipxe.efi"},      {9, true, true, "ipxe.efi"},
      {16, true, true, "ipxe.efi"},     {7, true, false, nullptr},
      {0, false, true, nullptr},        {2, true, true, nullptr},
      {6, true, true, nullptr},         {3, true, true, nullptr},
  };
  for (const auto& c : cases) {
    DHCPConfig config = Config();
    config.EnableBIOS = c.bios;
    config.EnableUEFI = c.uefi;
    PXEClient client;
    client.Architecture = c.arch;
    auto options = BuildPXEOptions(config, client);
    if (c.file == nullptr) {
      EXPECT_TRUE(options.empty()) << c.arch;
      continue;
    }
    ASSERT_EQ(options.size(), 5u) << c.arch;
    EXPECT_EQ(options[2].value, B(c.file)) << c.arch;
  }
}

TEST(IPXEUserClass, PlainAndLengthPrefixedForms) {
  struct Case {
    Bytes value;
    bool ipxe;
  } cases[] = {
      {B("iPXE"), true},
      {Bytes{4, 'i', 'P', 'X', 'E'}, true},                    // RFC 3004, one class
      {Bytes{3, 'a', 'b', 'c', 4, 'i', 'P', 'X', 'E'}, true},  // second class of a list
      {B("ipxe"), false},                                      // case matters
      {B("iPXE2"), false},
      {Bytes{5, 'i', 'P', 'X', 'E'}, false},     // length overruns the value
      {Bytes{0, 4, 'i', 'P', 'X', 'E'}, false},  // empty class: not a list
      {Bytes{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isIPXEUserClass(c.value), c.ipxe) << ::testing::PrintToString(c.value);
  }
  dhcpv4::Message m = Request(dhcpv4::kDiscover, "PXEClient:Arch:00000:UNDI:002001");
  EXPECT_FALSE(DetectPXEClient(m).IsIPXE);
  m.SetOption(dhcpv4::kOptUserClass, B("iPXE"));
  EXPECT_TRUE(DetectPXEClient(m).IsIPXE);
}

TEST(BuildPXEOptions, ScriptURLOnlyForIPXEClientsWhenSet) {
  constexpr const char* kURL = "http://192.0.2.10:8081/boot.ipxe";
  struct Case {
    const char* url;
    uint16_t arch;
    bool ipxe;
    const char* file;  // nullptr: no options at all
  } cases[] = {
      {kURL, 0, true, kURL},
      {kURL, 7, true, kURL},
      {kURL, 0, false, "undionly.kpxe"},  // the ROM's first request still gets iPXE itself
      {kURL, 9, false, "ipxe.efi"},
      {kURL, 2, true, nullptr},        // an architecture without a boot file stays unanswered
      {"", 0, true, "undionly.kpxe"},  // unset: iPXE clients are served as before
      {"", 16, true, "ipxe.efi"},
  };
  for (const auto& c : cases) {
    DHCPConfig config = Config();
    config.IPXEScriptURL = c.url;
    PXEClient client;
    client.Architecture = c.arch;
    client.IsIPXE = c.ipxe;
    auto options = BuildPXEOptions(config, client);
    EXPECT_EQ(BootFileFor(config, client), c.file ? c.file : "") << c.url << " " << c.arch;
    if (c.file == nullptr) {
      EXPECT_TRUE(options.empty());
      continue;
    }
    ASSERT_EQ(options.size(), 5u);
    EXPECT_EQ(options[2].value, B(c.file)) << c.url << " " << c.arch << " " << c.ipxe;
    EXPECT_EQ(options[4].value, buildPXEVendorOptions(config));
  }
}

TEST(BuildPXEOptions, OrderAndValues) {
  const DHCPConfig config = Config();
  PXEClient client;
  client.Architecture = 0;
  client.VendorClass = "ignored";  // nothing but the architecture matters
  const std::vector<DHCPOption> want = {
      {60, B("PXEClient")},
      {66, B("192.0.2.10")},
      {67, B("undionly.kpxe")},
      {54, Bytes{192, 0, 2, 10}},
      {43, buildPXEVendorOptions(config)},
  };
  EXPECT_EQ(BuildPXEOptions(config, client), want);
}

TEST(BuildPXEVendorOptions, ExactBytes) {
  Bytes want = {0x06, 0x01, 0x08, 0x08, 0x07, 0x00, 0x00, 0x01, 0xC0,
                0x00, 0x02, 0x0A, 0x09, 0x0D, 0x00, 0x00, 0x0A};
  for (uint8_t ch : std::string_view("Velto Boot"))
    want.push_back(ch);
  want.insert(want.end(), {0x0A, 0x0F, 0x00});
  for (uint8_t ch : std::string_view("Velto PXE Boot"))
    want.push_back(ch);
  want.push_back(0xFF);
  ASSERT_EQ(want.size(), 45u);
  EXPECT_EQ(buildPXEVendorOptions(Config()), want);
}

TEST(BuildPXEVendorOptions, IPv6ServerDoesNotCrash) {
  DHCPConfig config = Config();
  config.TFTPServerIP = Bytes(16, 0x20);
  const Bytes v = buildPXEVendorOptions(config);
  ASSERT_EQ(v.size(), 45u);
  EXPECT_EQ(Bytes(v.begin() + 8, v.begin() + 12), Bytes(4, 0));
}

}  // namespace
}  // namespace bootwarden
