#include "common/registry/naming.h"

#include <gtest/gtest.h>

#include <string>

namespace registry {
namespace {

TEST(NamingTest, IsValidMAC) {
  struct Case {
    std::string mac;
    bool valid;
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", true},
      {"AA-BB-CC-DD-EE-FF", true},
      {"aa:bb-cc:dd-ee:ff", true},  // separators may be mixed
      {"0A:1b:2C:3d:4E:5f", true},
      {"aa:bb:cc:dd:ee:f", false},    // 16 bytes
      {"aa:bb:cc:dd:ee:ff ", false},  // 18 bytes
      {" aa:bb:cc:dd:ee:f", false},   // not trimmed
      {"aabb.ccdd.eeff", false},
      {"aabbccddeeff", false},
      {"aa:bb:cc:dd:ee:fg", false},
      {"aa_bb_cc_dd_ee_ff", false},
      {"aa:bb:cc:dd:ee::f", false},
      {"aa:bb:cc:dd:e\xc3\xa9:f", false},  // 17 bytes holding a two-byte character
      {std::string("aa:bb:cc:dd:ee:f\0", 17), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidMAC(c.mac), c.valid) << c.mac;
  }
}

TEST(NamingTest, CanonicalMACJoinsEverySpellingOfOneAddress) {
  for (const char* mac : {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aA:Bb-cc:DD-ee:fF"}) {
    EXPECT_EQ(CanonicalMAC(mac), "aa:bb:cc:dd:ee:ff") << mac;
  }
  EXPECT_EQ(CanonicalMAC("0A-1B-2C-3D-4E-5F"), "0a:1b:2c:3d:4e:5f");
}

TEST(NamingTest, OneRuleForImageNames) {
  struct Case {
    std::string name;
    const char* problem;  // nullptr: accepted
  };
  const char* kChars = "the image name holds characters other than letters, digits, dot and dash";
  const Case cases[] = {
      {"win11", nullptr},
      {"Win-11.v2", nullptr},
      {"7", nullptr},
      {"w.diff", nullptr},
      {std::string(128, 'a'), nullptr},
      {"", "the image name is empty"},
      {std::string(129, 'a'), "the image name is longer than 128 bytes"},
      {std::string(250, 'a'), "the image name is longer than 128 bytes"},
      {"foo_bar", kChars},  // tgt does not keep '_' in a target name
      {"Win 11", kChars},
      {"a:b", kChars},
      {"../x", kChars},
      {"sub/win11", kChars},
      {"caf\xc3\xa9", kChars},
      {std::string("win\0x", 5), kChars},
      {"win\n11", kChars},
      {"${x}", kChars},
      {".hidden", "the image name does not start with a letter or digit"},
      {"-x", "the image name does not start with a letter or digit"},
  };
  for (const auto& c : cases) {
    auto got = CheckImageName(c.name);
    if (c.problem == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.problem) << c.name;
    }
  }
}

TEST(NamingTest, NamingAuthority) {
  EXPECT_TRUE(CheckIQNAuthority("io.velto"));
  EXPECT_TRUE(CheckIQNAuthority("com.example-2.boot"));
  EXPECT_TRUE(CheckIQNAuthority(std::string(57, 'a')));
  for (std::string bad : {std::string(), std::string(58, 'a'), std::string("io_velto"),
                          std::string("io:velto"), std::string("io velto")}) {
    EXPECT_FALSE(CheckIQNAuthority(bad)) << bad;
  }
}

// The longest name of each part still gives a per-client target name that
// tgt takes (at most 223 bytes).
TEST(NamingTest, LayerTargetNamesStayWithinTheIQNLimit) {
  EXPECT_EQ(LayerTargetIQN("win11", "aa:bb:cc:dd:ee:ff"),
            "iqn.2025-01." + iqnAuthority() + ":win11.client.aa-bb-cc-dd-ee-ff");
  std::string longest = LayerTargetIQN(std::string(kMaxImageName, 'w'), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(longest.size() - iqnAuthority().size() + kMaxIQNAuthority, kMaxIQN);
}

// The names a client meets, byte for byte: the boot director writes the
// initiator name into the client's script and the layer service makes the
// target that admits only it, so the two must agree with what tgt was told.
TEST(NamingTest, InitiatorAndTargetNamesOfAClient) {
  struct Case {
    std::string authority, image, mac, initiator, target;
  };
  const Case cases[] = {
      {"io.velto", "win11", "aa:bb:cc:dd:ee:0f", "iqn.2025-01.io.velto:client.aa-bb-cc-dd-ee-0f",
       "iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-0f"},
      {"com.example", "Base-2.img", "52:54:00:12:34:56",
       "iqn.2025-01.com.example:client.52-54-00-12-34-56",
       "iqn.2025-01.com.example:Base-2.img.client.52-54-00-12-34-56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(HexHyphenMAC(c.mac), c.initiator.substr(c.initiator.size() - 17));
    EXPECT_EQ(InitiatorIQN(c.authority, c.mac), c.initiator);
    EXPECT_EQ(LayerTargetIQN(c.authority, c.image, c.mac), c.target);
  }
  EXPECT_EQ(InitiatorIQN("aa:bb:cc:dd:ee:ff"),
            "iqn.2025-01." + iqnAuthority() + ":client.aa-bb-cc-dd-ee-ff");
}

}  // namespace
TEST(NamingTest, TheClientOfALayerTarget) {
  EXPECT_EQ(ClientOfLayerTarget("io.velto", "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a"),
            "52:54:00:c0:ff:0a");
  EXPECT_EQ(
      ClientOfLayerTarget("io.velto", "iqn.2025-01.io.velto:a.client.b.client.00-11-22-33-44-55"),
      "00:11:22:33:44:55");
  for (const char* name :
       {"iqn.2025-01.io.velto:win10", "iqn.2025-01.io.velto:.client.52-54-00-c0-ff-0a",
        "iqn.2025-01.other:win10.client.52-54-00-c0-ff-0a",
        "iqn.2025-01.io.velto:win10.client.52-54-00-C0-FF-0A",
        "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a\n",
        "iqn.2025-01.io.velto:client.52-54-00-c0-ff-0a"}) {
    EXPECT_FALSE(ClientOfLayerTarget("io.velto", name)) << name;
  }
}

}  // namespace registry
