#include "services/boot-warden/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bootwarden {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string path_ = ::testing::TempDir() + "bw_config_test_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml";
};

std::string File(const std::string& mode, const std::string& listen) {
  return "[server]\nlisten_address = \"" + listen +
         "\"\ntftp_port = 69\n[network]\ndhcp_mode = \"" + mode + "\"\ntftp_root = \"/srv/tftp\"\n";
}

TEST_F(ConfigFile, LoadsAndFillsTheFixedValues) {
  auto c = LoadDHCPConfig(Write(File("proxy", "192.0.2.10")));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Mode, "proxy");
  EXPECT_EQ(c->ListenAddress, "0.0.0.0");
  EXPECT_EQ(c->TFTPServerIP, (std::vector<uint8_t>{192, 0, 2, 10}));
  EXPECT_EQ(c->TFTPServerHostname, "192.0.2.10");
  EXPECT_EQ(c->TFTPServerIPString(), "192.0.2.10");
  EXPECT_EQ(c->TFTPPort, 69);
  EXPECT_TRUE(c->EnableBIOS);
  EXPECT_TRUE(c->EnableUEFI);
  EXPECT_EQ(c->BIOSBootFile, "undionly.kpxe");
  EXPECT_EQ(c->UEFIBootFile, "ipxe.efi");
  EXPECT_TRUE(c->IsProxyMode());
  EXPECT_TRUE(validateConfig(*c).has_value());
}

TEST_F(ConfigFile, MissingPortIsZeroAndFullModeIsNoProxy) {
  auto c =
      LoadDHCPConfig(Write("[server]\nlisten_address = \"10.0.0.1\"\n[network]\n"
                           "dhcp_mode = \"full\"\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->TFTPPort, 0);
  EXPECT_FALSE(c->IsProxyMode());
}

TEST_F(ConfigFile, ModeAndAddressErrors) {
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {File("Proxy", "192.0.2.1"), "invalid dhcp_mode: Proxy (must be 'proxy' or 'full')"},
      {File("FULL", "192.0.2.1"), "invalid dhcp_mode: FULL (must be 'proxy' or 'full')"},
      {File(" proxy", "192.0.2.1"), "invalid dhcp_mode:  proxy (must be 'proxy' or 'full')"},
      {File("proxy ", "192.0.2.1"), "invalid dhcp_mode: proxy  (must be 'proxy' or 'full')"},
      {"[server]\nlisten_address = \"192.0.2.1\"\n",
       "invalid dhcp_mode:  (must be 'proxy' or 'full')"},
      {"[network]\ndhcp_mode = 1\n", "invalid dhcp_mode: 1 (must be 'proxy' or 'full')"},
      // Both wrong: the mode is reported.
      {File("auto", "boot.example"), "invalid dhcp_mode: auto (must be 'proxy' or 'full')"},
      {"[network]\ndhcp_mode = \"proxy\"\n", "invalid listen_address: "},
      {File("proxy", "boot.example"), "invalid listen_address: boot.example"},
      {File("full", "fe80::1%eth0"), "invalid listen_address: fe80::1%eth0"},
      {File("full", " 192.0.2.1"), "invalid listen_address:  192.0.2.1"},
      {File("full", "192.0.2.010"), "invalid listen_address: 192.0.2.010"},
  };
  for (const Case& c : cases) {
    auto loaded = LoadDHCPConfig(Write(c.file));
    ASSERT_FALSE(loaded.has_value()) << c.file;
    EXPECT_EQ(loaded.error().message(), c.error) << c.file;
  }
}

TEST_F(ConfigFile, IPXEScriptURL) {
  const std::string base = File("proxy", "192.0.2.10");
  auto unset = LoadDHCPConfig(Write(base));
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->IPXEScriptURL, "");

  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"http://192.0.2.10:8081/boot.ipxe", ""},
      {"HTTP://boot.example/boot.ipxe", ""},
      {"http://h/" + std::string(246, 'a'), ""},  // 255 bytes
      {"http://h/" + std::string(247, 'a'), "(256 bytes, at most 255 fit in a DHCP option)"},
      {"https://192.0.2.10/boot.ipxe", "(must start with http://)"},
      {"tftp://192.0.2.10/boot.ipxe", "(must start with http://)"},
      {"/boot.ipxe", "(must start with http://)"},
      {"http://", "(no host after http://)"},
      {"http:///boot.ipxe", "(no host after http://)"},
      {"http://h/a b", "(only printable ASCII without blanks can be sent to the client)"},
      {"http://h/\\u00e9", "(only printable ASCII without blanks can be sent to the client)"},
      {"http://h/\\u0001", "(only printable ASCII without blanks can be sent to the client)"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadDHCPConfig(Write(base + "ipxe_script_url = \"" + c.url + "\"\n"));
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << c.url << ": " << loaded.error().message();
      EXPECT_EQ(loaded->IPXEScriptURL, c.url);
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.url;
    EXPECT_TRUE(loaded.error().message().starts_with("invalid ipxe_script_url: \""))
        << loaded.error().message();
    EXPECT_TRUE(loaded.error().message().ends_with(c.error)) << loaded.error().message();
  }
}

TEST_F(ConfigFile, LoaderErrorsAreWrappedWithTheirCause) {
  auto missing = LoadDHCPConfig("/nonexistent/velto.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to load velto config: open /nonexistent/velto.toml: no such file or directory");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(),
            "open /nonexistent/velto.toml: no such file or directory");

  auto syntax = LoadDHCPConfig(Write("[server\n"));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(
      syntax.error().message().starts_with("failed to load velto config: While parsing "
                                           "config: "))
      << syntax.error().message();
}

TEST_F(ConfigFile, IPv4MappedBecomesFourBytesAndIPv6IsRefusedAtValidation) {
  auto mapped = LoadDHCPConfig(Write(File("proxy", "::ffff:192.0.2.10")));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->TFTPServerIP, (std::vector<uint8_t>{192, 0, 2, 10}));
  EXPECT_EQ(mapped->TFTPServerHostname, "::ffff:192.0.2.10");
  EXPECT_TRUE(validateConfig(*mapped).has_value());

  auto v6 = LoadDHCPConfig(Write(File("full", "2001:db8::1")));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->TFTPServerIP.size(), 16u);
  EXPECT_EQ(v6->TFTPServerIPString(), "2001:db8::1");
  EXPECT_FALSE(v6->TFTPServerIPv4().has_value());
  auto valid = validateConfig(*v6);
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().message(), "TFTP server IP must be an IPv4 address: 2001:db8::1");
}

TEST(ParseIPLiteralTest, AcceptsOnlyStrictLiterals) {
  struct Case {
    const char* text;
    size_t size;  // 0: rejected
  };
  const Case cases[] = {
      {"0.0.0.0", 4},
      {"255.255.255.255", 4},
      {"192.0.2.1", 4},
      {"::", 16},
      {"2001:db8::1", 16},
      {"::ffff:c000:20a", 4},
      {"::ffff:192.0.2.10", 4},
      {"::192.0.2.10", 16},
      {"", 0},
      {"01.2.3.4", 0},
      {"1.2.3.04", 0},
      {"1.2.3.00", 0},
      {"256.0.0.1", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1.2.3.4 ", 0},
      {"1..2.3", 0},
      {"+1.2.3.4", 0},
      {"0x1.2.3.4", 0},
      {"1234.1.1.1", 0},
      {"fe80::1%1", 0},
      {"[::1]", 0},
      {"::ffff:01.2.3.4", 0},
      {"localhost", 0},
      {"2001:db8:::1", 0},
  };
  for (const Case& c : cases) {
    auto ip = ParseIPLiteral(c.text);
    EXPECT_EQ(ip ? ip->size() : 0, c.size) << c.text;
  }
  EXPECT_FALSE(ParseIPLiteral(std::string_view("1.2.3.4\0", 8)).has_value());
}

TEST(ValidateConfigTest, ChecksInOrder) {
  DHCPConfig good;
  good.Mode = "proxy";
  good.TFTPServerIP = {192, 0, 2, 1};
  good.TFTPServerHostname = "192.0.2.1";
  good.EnableBIOS = true;
  ASSERT_TRUE(validateConfig(good).has_value());

  struct Case {
    DHCPConfig config;
    std::string error;
  };
  auto with = [&](auto change) {
    DHCPConfig c = good;
    change(c);
    return c;
  };
  const Case cases[] = {
      {with([](DHCPConfig& c) {
         c.TFTPServerIP.clear();
         c.TFTPServerHostname.clear();
       }),
       "TFTP server IP is not configured"},
      {with([](DHCPConfig& c) { c.TFTPServerHostname.clear(); }),
       "TFTP server hostname is not configured"},
      {with([](DHCPConfig& c) {
         c.Mode = "Proxy";
         c.EnableBIOS = false;
       }),
       "invalid DHCP mode: Proxy (must be 'proxy' or 'full')"},
      {with([](DHCPConfig& c) { c.EnableBIOS = c.EnableUEFI = false; }),
       "at least one of BIOS or UEFI must be enabled"},
      {with([](DHCPConfig& c) { c.TFTPServerIP.assign(16, 0x20); }),
       "TFTP server IP must be an IPv4 address: 192.0.2.1"},
  };
  for (const Case& c : cases) {
    auto v = validateConfig(c.config);
    ASSERT_FALSE(v.has_value()) << c.error;
    EXPECT_EQ(v.error().message(), c.error);
  }
  EXPECT_TRUE(validateConfig(with([](DHCPConfig& c) {
                c.EnableBIOS = false;
                c.EnableUEFI = true;
              })).has_value());
}

TEST(GetBootFileTest, FollowsTheArchitectureTable) {
  DHCPConfig c;
  c.BIOSBootFile = "bios";
  c.UEFIBootFile = "uefi";
  struct Case {
    uint16_t arch;
    bool bios, uefi;
    std::string want;
  };
  const Case cases[] = {
      {0, true, true, "bios"}, {1, true, true, "bios"},  {7, true, true, "uefi"},
      {9, true, true, "uefi"}, {16, true, true, "uefi"}, {2, true, true, ""},
      {6, true, true, ""},     {3, true, true, ""},      {65535, true, true, ""},
      {0, false, true, ""},    {1, false, true, ""},     {7, true, false, ""},
      {16, true, false, ""},   {9, false, true, "uefi"},
  };
  for (const Case& k : cases) {
    c.EnableBIOS = k.bios;
    c.EnableUEFI = k.uefi;
    EXPECT_EQ(c.GetBootFile(k.arch), k.want) << k.arch << " " << k.bios << k.uefi;
  }
}

}  // namespace
}  // namespace bootwarden
