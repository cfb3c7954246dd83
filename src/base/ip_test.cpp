#include "base/ip.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

TEST(ParseIp, AddressesAndTheirErrors) {
  struct Case {
    std::string_view in;
    std::string want;  // str() of the address, or the error
    bool ok;
  } cases[] = {
      {"100.64.0.7", "100.64.0.7", true},
      {"fd7a:115c:0:0::7", "fd7a:115c::7", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
      {"100.64.0", "not an IP address: \"100.64.0\"", false},
      {"100.064.0.7", "not an IP address: \"100.064.0.7\"", false},
      {"", "not an IP address: \"\"", false},
      {"fe80::1%", "IPv6 zone must not be empty", false},
      {"fd7a::7::1", "not an IP address: \"fd7a::7::1\"", false},
  };
  for (const auto& c : cases) {
    auto r = parseIp(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->str(), c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.want) << c.in;
      EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    }
  }
  EXPECT_EQ(parseIp("10.1.2.3")->octets().size(), 4u);
  EXPECT_EQ(parseIp("::1")->octets().size(), 16u);
}

TEST(ParsePrefix, KeptAsWrittenLengthChecked) {
  struct Case {
    std::string_view in;
    std::string want;
    bool ok;
  } cases[] = {
      {"100.64.0.5/32", "100.64.0.5/32", true},
      {"10.9.9.9/8", "10.9.9.9/8", true},
      {"fd00::1/0", "fd00::1/0", true},
      {"fd00::/128", "fd00::/128", true},
      {"10.0.0.1", "no '/'", false},
      {"10.0.0.0/33", "bad prefix length \"33\"", false},
      {"fd00::/129", "bad prefix length \"129\"", false},
      {"10.0.0.0/08", "bad prefix length \"08\"", false},
      {"10.0.0.0/+8", "bad prefix length \"+8\"", false},
      {"10.0.0.0/", "bad prefix length \"\"", false},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix", false},
      {"nonsense/8", "not an IP address: \"nonsense\"", false},
  };
  for (const auto& c : cases) {
    auto r = parsePrefix(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->str(), c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.want) << c.in;
    }
  }
}

TEST(IpPrefix, MaskedAndContains) {
  auto p = parsePrefix("10.9.9.9/12");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->masked().str(), "10.0.0.0/12");
  EXPECT_EQ(parsePrefix("fd7a:115c::7/20")->masked().str(), "fd7a:1000::/20");
  struct Case {
    std::string_view addr;
    bool inside;
  } cases[] = {
      {"10.15.255.255", true},
      {"10.16.0.0", false},
      {"11.0.0.1", false},
      {"::ffff:10.9.9.9", false},  // the other family
  };
  for (const auto& c : cases) {
    auto a = parseIp(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(p->contains(*a), c.inside) << c.addr;
    EXPECT_EQ(p->contains(a->octets()), c.inside) << c.addr;
  }
  auto zoned = parseIp("fe80::1%eth0");
  EXPECT_FALSE(parsePrefix("fe80::/10")->contains(*zoned));
  EXPECT_TRUE(parsePrefix("fe80::/10")->contains(zoned->octets()));
}

}  // namespace
}  // namespace vorby
