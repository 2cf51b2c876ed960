/*
 * Checks, normalises and matches IP addresses. Canonical text and network matching share one
 * 16-byte form in which IPv4 sits behind the IPv4-mapped prefix, so a single prefix comparison
 * serves both families. ForwardedClientAddress skips that form: it only picks the first piece that
 * parses and returns it as written, a view into the caller's text.
 */
#include "internal/platform/admission/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillmoor::admission {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The trimmed text when it is an address, else nothing.
std::string_view AddressIn(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  return IsIPAddress(trimmed) ? trimmed : std::string_view();
}

bool IsV4Mapped(const Bytes& b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

// The address as 16 bytes, IPv4 as IPv4-mapped IPv6; nullopt when text is none.
std::optional<Bytes> AddressBytes(std::string_view text) {
  // The longest textual IPv6 address, "ffff:…:255.255.255.255", is 45 characters.
  std::array<char, 64> buf{};
  // Staying below 64 characters leaves a zero in the buffer to end the string for inet_pton. An
  // embedded NUL would end it early and let the text after it go unnoticed.
  if (text.empty() || text.size() >= buf.size() || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buf.data(), text.size());
  Bytes out{};
  in_addr v4{};
  if (inet_pton(AF_INET, buf.data(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, buf.data(), out.data()) == 1) return out;
  return std::nullopt;
}

std::string Text(const Bytes& b) {
  char out[INET6_ADDRSTRLEN] = {};
  if (IsV4Mapped(b)) return inet_ntop(AF_INET, b.data() + 12, out, sizeof out) ? out : "";
  return inet_ntop(AF_INET6, b.data(), out, sizeof out) ? out : "";
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  std::array<char, 64> buf{};
  if (text.empty() || text.size() >= buf.size() || text.find('\0') != std::string_view::npos) return false;
  text.copy(buf.data(), text.size());
  unsigned char out[16];
  return inet_pton(AF_INET, buf.data(), out) == 1 || inet_pton(AF_INET6, buf.data(), out) == 1;
}

std::string_view ForwardedClientAddress(std::optional<std::string_view> real_ip,
                                        std::span<const std::string_view> forwarded_for) {
  if (real_ip) {
    if (std::string_view address = AddressIn(*real_ip); !address.empty()) return address;
  }
  for (auto line = forwarded_for.rbegin(); line != forwarded_for.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      const auto comma = rest.rfind(',');
      std::string_view part = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      if (std::string_view address = AddressIn(part); !address.empty()) return address;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return {};
}

std::string CanonicalAddress(std::string_view text) {
  auto bytes = AddressBytes(text);
  return bytes ? Text(*bytes) : std::string();
}

std::string CanonicalAddress(const sockaddr* address, socklen_t size) {
  Bytes b{};
  // The size is checked before the cast, so a structure too short for its family yields an empty
  // string, as does any other family.
  if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  } else {
    return {};
  }
  return Text(b);
}

// Blank entries are skipped, so an empty list gives a set that contains nothing, while one bad
// entry fails the whole list.
Result<AddressSet> AddressSet::Parse(std::string_view list) {
  AddressSet set;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    auto bytes = AddressBytes(entry.substr(0, slash));
    if (!bytes) return Fail("not an address or network: \"" + std::string(entry) + "\"");
    const bool v4 = IsV4Mapped(*bytes) && entry.substr(0, slash).find(':') == std::string_view::npos;
    unsigned prefix = 128;
    if (slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
      unsigned n = 0;
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n > (v4 ? 32u : 128u)) {
        return Fail("not an address or network: \"" + std::string(entry) + "\"");
      }
      prefix = v4 ? 96 + n : n;
    }
    set.networks_.push_back(Network{*bytes, prefix});
  }
  return set;
}

bool AddressSet::Contains(std::string_view address) const {
  auto bytes = AddressBytes(address);
  if (!bytes) return false;
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& n) {
    const unsigned whole = n.prefix / 8;
    if (std::memcmp(n.bytes.data(), bytes->data(), whole) != 0) return false;
    const unsigned rest = n.prefix % 8;
    // Needed for a full 128-bit prefix too, where whole is 16 and indexing would run past the
    // array.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (n.bytes[whole] & mask) == ((*bytes)[whole] & mask);
  });
}

}  // namespace quillmoor::admission
