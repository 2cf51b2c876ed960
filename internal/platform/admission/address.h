// Client addresses as the connection limits count them: one text per host, whether it came from
// the socket or from a proxy's header, and the set of proxies whose headers are believed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.h"

namespace quillmoor::admission {

// True when text is an IPv4 or IPv6 address alone: no port, no zone, no brackets.
bool IsIPAddress(std::string_view text);

// The client's address that a proxy reports: real_ip (X-Real-IP) when, trimmed, it is an
// address, else the last entry of the forwarded_for values (X-Forwarded-For, in the order the
// header lines came; each a comma-separated list) that is one, trimmed; else empty. The result
// is a piece of the texts given.
std::string_view ForwardedClientAddress(std::optional<std::string_view> real_ip,
                                        std::span<const std::string_view> forwarded_for);

// The one text of an address: an IPv4-mapped IPv6 address as its IPv4 address, IPv6 in its
// compressed form; empty when text is no address.
std::string CanonicalAddress(std::string_view text);
// The same for a socket's peer; empty for a peer that is no IP address.
std::string CanonicalAddress(const sockaddr* address, socklen_t size);

// A list of addresses and networks ("127.0.0.1, 10.0.0.0/8, fd00::/8"); IPv4 entries also
// match their IPv4-mapped IPv6 form.
class AddressSet {
 public:
  AddressSet() = default;
  // Comma-separated; blanks around entries are ignored; empty: no address. An entry that is no
  // address or network fails the whole list, naming the entry.
  static Result<AddressSet> Parse(std::string_view list);

  bool Contains(std::string_view address) const;
  bool Empty() const { return networks_.empty(); }

 private:
  struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    unsigned prefix = 0;                   // bits of bytes that must match
  };
  std::vector<Network> networks_;
};

}  // namespace quillmoor::admission
