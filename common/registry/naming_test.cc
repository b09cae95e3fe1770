#include "common/lib/naming.h"

#include <gtest/gtest.h>

#include <string>

namespace velto {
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

}  // namespace
}  // namespace velto
