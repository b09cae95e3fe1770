#include "services/boot-warden/dhcpv4/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dhcpv4 {
namespace {

using Bytes = std::vector<uint8_t>;

// A BOOTREQUEST header with the magic cookie and the given option bytes
// (written as they stand: no end option unless the caller adds it).
Bytes Datagram(const Bytes& options, uint8_t hlen = 6) {
  // Sized once and filled by index: GCC 12 at -O3 misreads inserts that grow
  // a fixed-size start as out-of-bounds copies (-Warray-bounds).
  Bytes d(kHeaderSize + 4 + options.size(), 0);
  d[0] = kBootRequest;
  d[1] = 1;
  d[2] = hlen;
  for (int i = 0; i < 16; ++i)
    d[28 + i] = static_cast<uint8_t>(0xa0 + i);
  const uint8_t cookie[] = {0x63, 0x82, 0x53, 0x63};
  for (size_t i = 0; i < 4; ++i)
    d[kHeaderSize + i] = cookie[i];
  for (size_t i = 0; i < options.size(); ++i)
    d[kHeaderSize + 4 + i] = options[i];
  return d;
}

Message Sample() {
  Message m;
  m.op = kBootReply;
  m.htype = 1;
  m.hlen = 6;
  m.hops = 3;
  m.xid = 0xdeadbeef;
  m.secs = 0x0102;
  m.flags = kFlagBroadcast;
  m.ciaddr = {10, 0, 0, 5};
  m.yiaddr = {10, 0, 0, 6};
  m.siaddr = {192, 0, 2, 10};
  m.giaddr = {10, 1, 0, 1};
  m.chaddr = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  m.sname = "tftp.example";
  m.file = "undionly.kpxe";
  m.SetOption(kOptMessageType, {kOffer});
  m.SetOption(kOptVendorClass, {'P', 'X', 'E'});
  m.SetOption(kOptServerIdentifier, {192, 0, 2, 10});
  return m;
}

TEST(MessageTest, RoundTripKeepsEveryField) {
  Message m = Sample();
  Bytes wire = Encode(m);
  ASSERT_EQ(wire.size(), kMinMessageSize);
  auto back = Decode(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->op, m.op);
  EXPECT_EQ(back->htype, m.htype);
  EXPECT_EQ(back->hlen, m.hlen);
  EXPECT_EQ(back->hops, m.hops);
  EXPECT_EQ(back->xid, m.xid);
  EXPECT_EQ(back->secs, m.secs);
  EXPECT_EQ(back->flags, m.flags);
  EXPECT_EQ(back->ciaddr, m.ciaddr);
  EXPECT_EQ(back->yiaddr, m.yiaddr);
  EXPECT_EQ(back->siaddr, m.siaddr);
  EXPECT_EQ(back->giaddr, m.giaddr);
  EXPECT_EQ(back->chaddr, m.chaddr);
  EXPECT_EQ(back->sname, m.sname);
  EXPECT_EQ(back->file, m.file);
  EXPECT_EQ(back->options, m.options);
  EXPECT_EQ(back->Type(), kOffer);
  // Network byte order in the header.
  EXPECT_EQ((Bytes{wire[4], wire[5], wire[6], wire[7]}), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(wire[10], 0x80);
  EXPECT_EQ(wire[11], 0x00);
}

TEST(MessageTest, EncodesOptionsInAscendingOrderThenEndThenPadding) {
  Message m;
  m.SetOption(67, {'f'});
  m.SetOption(43, {1, 2});
  m.SetOption(53, {5});
  m.SetOption(60, {});  // empty: code and a zero length
  Bytes wire = Encode(m);
  Bytes expect = {43, 2, 1, 2, 53, 1, 5, 60, 0, 67, 1, 'f', 255};
  ASSERT_EQ(wire.size(), 300u);
  EXPECT_EQ(Bytes(wire.begin() + 240, wire.begin() + 240 + expect.size()), expect);
  for (size_t i = 240 + expect.size(); i < wire.size(); ++i)
    ASSERT_EQ(wire[i], 0) << "at " << i;
}

TEST(MessageTest, LongMessageIsNotPadded) {
  Message m;
  m.SetOption(43, Bytes(100, 7));
  Bytes wire = Encode(m);
  EXPECT_EQ(wire.size(), 240u + 2 + 100 + 1);
  EXPECT_EQ(wire.back(), kOptEnd);
}

TEST(MessageTest, LongValuesAreSplitAndConcatenatedAgain) {
  Bytes value(600);
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<uint8_t>(i);
  Message m;
  m.SetOption(43, value);
  Bytes wire = Encode(m);
  // Three consecutive instances: 255, 255 and 90 bytes.
  EXPECT_EQ(wire[240], 43);
  EXPECT_EQ(wire[241], 255);
  EXPECT_EQ(wire[240 + 257], 43);
  EXPECT_EQ(wire[240 + 258], 255);
  EXPECT_EQ(wire[240 + 514], 43);
  EXPECT_EQ(wire[240 + 515], 90);
  EXPECT_EQ(wire[240 + 516 + 90], kOptEnd);
  auto back = Decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->Option(43), value);

  // Instances apart from each other are joined as well (RFC 3396).
  auto split =
      Decode(Datagram({60, 3, 'P', 'X', 'E', 53, 1, 1, 60, 6, 'C', 'l', 'i', 'e', 'n', 't', 255}));
  ASSERT_TRUE(split.has_value());
  const Bytes* vc = split->Option(60);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(std::string(vc->begin(), vc->end()), "PXEClient");
}

TEST(MessageTest, ExactMultipleOf255IsNotFollowedByAnEmptyInstance) {
  Message m;
  m.SetOption(43, Bytes(510, 1));
  Bytes wire = Encode(m);
  EXPECT_EQ(wire[240 + 514], kOptEnd);
}

TEST(MessageTest, TextFieldsAreCutAndKeepTheirTerminator) {
  Message m;
  m.sname = std::string(100, 's');
  m.file = std::string(200, 'f');
  m.chaddr = Bytes(20, 0xcc);
  Bytes wire = Encode(m);
  EXPECT_EQ(wire[44 + 62], 's');
  EXPECT_EQ(wire[44 + 63], 0);
  EXPECT_EQ(wire[108 + 126], 'f');
  EXPECT_EQ(wire[108 + 127], 0);
  EXPECT_EQ(wire[28 + 15], 0xcc);
  EXPECT_EQ(wire[44], 's');  // chaddr stops after 16 bytes
  auto back = Decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sname, std::string(63, 's'));
  EXPECT_EQ(back->file, std::string(127, 'f'));
}

TEST(MessageTest, HardwareAddressFollowsHlen) {
  struct Case {
    uint8_t hlen;
    size_t want;
  };
  for (Case c : {Case{0, 0}, Case{6, 6}, Case{16, 16}, Case{17, 16}, Case{255, 16}}) {
    auto m = Decode(Datagram({255}, c.hlen));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->hlen, c.hlen);
    ASSERT_EQ(m->chaddr.size(), c.want) << "hlen " << int(c.hlen);
    if (c.want > 0) {
      EXPECT_EQ(m->chaddr.front(), 0xa0);
    }
  }
  EXPECT_EQ(FormatHardwareAddr(Bytes{}), "");
  EXPECT_EQ(FormatHardwareAddr(Bytes{0x52, 0x54, 0x00, 0xab, 0xCD, 0x0f}), "52:54:00:ab:cd:0f");
}

TEST(MessageTest, MalformedDatagramsDoNotDecode) {
  Bytes good = Datagram({53, 1, 1, 255});
  Bytes badCookie = good;
  badCookie[239] = 0x64;
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 236)},
      {"one byte short of the cookie", Bytes(good.begin(), good.begin() + 239)},
      {"wrong cookie", badCookie},
      {"option without length byte", Datagram({53})},
      {"option value past the end", Datagram({53, 2, 1})},
      {"second option past the end", Datagram({53, 1, 1, 60, 10, 'P', 'X', 'E'})},
      {"length 255 at the end", Datagram({0, 0, 43, 255, 1, 2, 3})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Decode(c.datagram).has_value()) << c.name;
  }
}

TEST(MessageTest, TolerantWhereTheWireIsTolerant) {
  struct Case {
    const char* name;
    Bytes options;
    uint8_t type;
  };
  const Case cases[] = {
      {"no options at all", {}, 0},
      {"no end option", {53, 1, 3}, 3},
      {"pad before and between", {0, 0, 53, 1, 1, 0, 255}, 1},
      {"garbage after end", {53, 1, 1, 255, 60, 200, 1}, 1},
      {"pad only", {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    auto m = Decode(Datagram(c.options));
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Type(), c.type) << c.name;
  }
}

TEST(MessageTest, MessageTypeNeedsExactlyOneByte) {
  EXPECT_EQ(Decode(Datagram({53, 0, 255}))->Type(), 0);
  EXPECT_EQ(Decode(Datagram({53, 2, 1, 1, 255}))->Type(), 0);
  EXPECT_EQ(Decode(Datagram({53, 1, 8, 255}))->Type(), 8);
}

TEST(MessageTest, SetOptionIgnoresPadAndEnd) {
  Message m;
  m.SetOption(kOptPad, {1});
  m.SetOption(kOptEnd, {1});
  EXPECT_EQ(m.Option(kOptPad), nullptr);
  EXPECT_EQ(m.Option(kOptEnd), nullptr);
  Bytes wire = Encode(m);
  EXPECT_EQ(wire[240], kOptEnd);
}

TEST(MessageTest, FormatsAddresses) {
  EXPECT_EQ(FormatIPv4({192, 0, 2, 10}), "192.0.2.10");
  EXPECT_EQ(FormatIPv4({0, 0, 0, 0}), "0.0.0.0");
}

}  // namespace
}  // namespace dhcpv4
