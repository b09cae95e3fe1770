#include "common/web/address.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(Address, JoinHostPortBracketsIPv6Once) {
  EXPECT_EQ(JoinHostPort("", "8081"), ":8081");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "1"), "127.0.0.1:1");
  EXPECT_EQ(JoinHostPort("::1", "8081"), "[::1]:8081");
  EXPECT_EQ(JoinHostPort("[::1]", "8081"), "[::1]:8081");
  EXPECT_EQ(BracketHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(BracketHost("fe80::1"), "[fe80::1]");
}

}  // namespace
}  // namespace web
