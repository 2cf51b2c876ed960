// The connection admission rules: one text per client address, the address a proxy forwards, the
// trusted proxy list and each address's share.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/admission/address.h"
#include "internal/platform/admission/shares.h"

namespace quillmoor::admission {
namespace {

// An empty text is the answer for input that is no plain IP address, so a port, brackets, a zone
// such as %eth0, a host name and a three-part 1.2.3 all give "". Spellings of one address must
// come out the same, because the text serves as the key when shares are counted.
TEST(Address, CanonicalText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // IPv4-mapped counts as its IPv4 address
      {"::FFFF:7f00:2", "127.0.0.2"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1", "::1"},
      {"", ""},
      {"127.0.0.1:80", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
      {"1.2.3", ""},
      {std::string_view("1.2.3.4\0", 8), ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CanonicalAddress(text), want) << text;
}

// This overload reads the address out of the socket structure according to its family, and must
// agree with the text overload.
TEST(Address, CanonicalTextOfASocketPeer) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr);
  EXPECT_EQ(CanonicalAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "127.0.0.2");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.2", &v6.sin6_addr);
  EXPECT_EQ(CanonicalAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "127.0.0.2");
  // A Unix socket peer has no IP address, so the result is the same empty text as for unreadable
  // input.
  sockaddr unix_peer{};
  unix_peer.sa_family = AF_UNIX;
  EXPECT_EQ(CanonicalAddress(&unix_peer, sizeof unix_peer), "");
}

TEST(Address, ForwardedClientAddress) {
  struct Case {
    const char* name;
    std::optional<std::string_view> real_ip;
    // One element per header line, in the order received; a line may itself hold a comma-separated
    // chain.
    std::vector<std::string_view> forwarded_for;
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing forwarded", std::nullopt, {}, ""},
      {"X-Real-IP, trimmed", " 198.51.100.7 ", {"203.0.113.1"}, "198.51.100.7"},
      {"X-Real-IP that is no address falls back", "unknown", {"203.0.113.1"}, "203.0.113.1"},
      {"the last entry of a chain", std::nullopt, {"203.0.113.1, 198.51.100.7"}, "198.51.100.7"},
      {"the last address, past junk", std::nullopt, {"203.0.113.1, 198.51.100.7, junk, "}, "198.51.100.7"},
      {"the last header line first", std::nullopt, {"203.0.113.1", "198.51.100.9"}, "198.51.100.9"},
      {"an earlier line when the last has none", std::nullopt, {"203.0.113.1", "junk"}, "203.0.113.1"},
      {"IPv6", std::nullopt, {"2001:db8::1"}, "2001:db8::1"},
      {"an address with a port is none", std::nullopt, {"198.51.100.7:443"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ForwardedClientAddress(c.real_ip, c.forwarded_for), c.want) << c.name;
}

TEST(AddressSet, ParseAndContains) {
  auto set = AddressSet::Parse(" 127.0.0.9, 10.1.0.0/16 ,fd00::/8,, 192.0.2.1/32");
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.9", true},  {"::ffff:127.0.0.9", true}, {"127.0.0.8", false}, {"10.1.255.3", true},
      {"10.2.0.1", false},  {"fd12::1", true},          {"fe00::1", false},   {"192.0.2.1", true},
      {"192.0.2.2", false}, {"not an address", false},  {"", false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(set->Contains(address), want) << address;

  EXPECT_TRUE(AddressSet::Parse("").value().Empty());
  EXPECT_TRUE(AddressSet::Parse(" , ").value().Empty());
  EXPECT_TRUE(AddressSet::Parse("0.0.0.0/0").value().Contains("203.0.113.1"));
  EXPECT_FALSE(AddressSet::Parse("0.0.0.0/0").value().Contains("2001:db8::1"));  // IPv4 networks hold IPv4 alone
  // A prefix may end inside a byte: 10 is 00001010 and 11 is 00001011, which differ only in the
  // eighth bit, and /7 does not look at it.
  EXPECT_TRUE(AddressSet::Parse("10.0.0.0/7").value().Contains("11.255.0.1"));
  // One bad entry fails the whole list even after a good one, and the error quotes just that
  // entry. Prefixes may not exceed 32 bits for IPv4 or 128 for IPv6.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "proxy.local", "10.0.0.1/8/8"}) {
    auto parsed = AddressSet::Parse(std::string("127.0.0.1, ") + bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().Text(), std::string("not an address or network: \"") + bad + "\"");
  }
}

// A hold tests true while it occupies a place in its address's share, and gives the place back on
// Reset or when it is destroyed. A refused Take returns a hold that tests false and adds nothing
// to the count.
TEST(AddressShares, EachAddressHoldsItsShareAtMost) {
  AddressShares shares(2);
  auto a1 = shares.Take("127.0.0.2");
  auto a2 = shares.Take("127.0.0.2");
  auto a3 = shares.Take("127.0.0.2");
  EXPECT_TRUE(a1);
  EXPECT_TRUE(a2);
  EXPECT_FALSE(a3);                       // over its share
  EXPECT_TRUE(shares.Take("127.0.0.1"));  // another address has its own
  EXPECT_EQ(shares.Held("127.0.0.2"), 2u);
  EXPECT_EQ(shares.Held("127.0.0.1"), 0u);  // the hold above went with its statement
  a1.Reset();
  EXPECT_EQ(shares.Held("127.0.0.2"), 1u);
  AddressShares::Hold moved = std::move(a2);  // a moved hold gives back once
  EXPECT_FALSE(a2);
  // Two places are taken again here, by moved and again, so the move assignment below has to
  // release one for the count to return to 1.
  auto again = shares.Take("127.0.0.2");
  EXPECT_TRUE(again);
  moved = std::move(again);  // the hold it replaces is given back
  EXPECT_EQ(shares.Held("127.0.0.2"), 1u);
  moved.Reset();
  EXPECT_EQ(shares.Held("127.0.0.2"), 0u);
  EXPECT_EQ(AddressShares(0).Share(), 1u);  // never less than one
}

TEST(AddressShares, ThreadsTakingAndGivingKeepTheCount) {
  // At most 8 holds exist at once, one per thread, far below 1000. A refusal could therefore only
  // come from places that were not given back.
  AddressShares shares(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The hold dies at the end of each pass, so threads take and give back on the same two
        // keys all the time.
        auto hold = shares.Take(i % 2 ? "127.0.0.1" : "::1");
        ASSERT_TRUE(hold);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The count is read after the joins, when no hold is left; a lost update would leave it above
  // zero.
  EXPECT_EQ(shares.Held("127.0.0.1"), 0u);
  EXPECT_EQ(shares.Held("::1"), 0u);
}

}  // namespace
}  // namespace quillmoor::admission
