#include "cmd/quillmoor_server/front/header_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

constexpr std::string_view kMetadataPrefix = "Grpc-Metadata-";
constexpr std::string_view kGatewayPrefix = "grpcgateway-";

// The standard request headers that travel under "grpcgateway-", in their canonical spelling.
constexpr std::array<std::string_view, 23> kPermanentHeaders = {
    "Accept",
    "Accept-Charset",
    "Accept-Language",
    "Accept-Ranges",
    "Cache-Control",
    "Content-Type",
    "Cookie",
    "Date",
    "Expect",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Schedule-Tag-Match",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Origin",
    "Pragma",
    "Referer",
    "User-Agent",
    "Via",
    "Warning",
};

std::optional<std::string_view> PermanentHeader(std::string_view name) {
  for (std::string_view h : kPermanentHeaders) {
    if (EqualFold(h, name)) return h;
  }
  return std::nullopt;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// Keys that gRPC itself owns on the wire; a client must not set them through a header.
bool ReservedKey(std::string_view key) {
  static constexpr std::string_view kReserved[] = {"content-type", "te",         "user-agent",
                                                   "host",         "connection", "transfer-encoding",
                                                   "upgrade",      "keep-alive", "proxy-connection"};
  if (key.starts_with("grpc-")) return true;
  return std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
}

// What a gRPC metadata value may hold (gRPC refuses a call with anything else in a value).
bool Carriable(char c) { return c >= 0x20 && c <= 0x7E; }

bool Carriable(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return Carriable(c); });
}

// Adds key with the value of a header; a value that the metadata cannot carry (bytes outside
// visible ASCII and space, or a "-bin" value that is no Base64) is left out, so that one odd
// header (a raw UTF-8 cookie of another site on the same host, say) does not fail the request.
void Add(Metadata& md, std::string key, std::string_view value) {
  if (key.ends_with("-bin")) {
    if (auto decoded = DecodeBase64(value)) md.emplace_back(std::move(key), std::move(*decoded));
    return;
  }
  if (Carriable(value)) md.emplace_back(std::move(key), std::string(value));
}

// Authorization travels even when it cannot be carried as it is: each such byte becomes "?",
// which no token holds, so a protected method refuses it as an invalid token (its signature no
// longer matches) and a public method ignores it, as with any other bad token.
std::string CarriableToken(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return !Carriable(c); }, '?');
  return out;
}

}  // namespace

Metadata IncomingMetadata(const HttpRequest& request) {
  Metadata md;
  for (const Header& h : request.headers) {
    std::string_view name = h.name;
    if (EqualFold(name, "Authorization")) {
      std::string token = CarriableToken(h.value);
      md.emplace_back("authorization", token);
      md.emplace_back("grpcgateway-authorization", std::move(token));
    } else if (EqualFold(name, "X-Real-IP") || EqualFold(name, "X-Password")) {
      Add(md, LowerAscii(name), h.value);
    } else if (auto permanent = PermanentHeader(name)) {
      Add(md, std::string(kGatewayPrefix) + LowerAscii(*permanent), h.value);
    } else if (StartsWithFold(name, kMetadataPrefix)) {
      std::string rest = LowerAscii(name.substr(kMetadataPrefix.size()));
      if (ValidKey(rest) && !ReservedKey(rest)) Add(md, std::move(rest), h.value);
    }
  }

  const std::string* forwarded_host = request.FirstHeader("X-Forwarded-Host");
  const std::string* host = forwarded_host ? forwarded_host : request.FirstHeader("Host");
  if (host && !host->empty()) Add(md, "x-forwarded-host", *host);
  if (!request.peer.empty()) {
    std::string chain;
    for (std::string_view v : request.HeaderValues("X-Forwarded-For")) {
      if (!Carriable(v)) continue;  // the peer's own address is still added
      chain.append(v);
      chain += ", ";
    }
    chain += request.peer;
    Add(md, "x-forwarded-for", chain);
  }
  return md;
}

std::size_t CallMetadataSize(const Metadata& md, std::string_view full_method) {
  constexpr std::size_t kPerEntry = 32;
  // gRPC's own entries come to about 600 bytes besides :path (measured on this version).
  constexpr std::size_t kOwnEntries = 1024;
  std::size_t size = kOwnEntries + full_method.size() + kPerEntry;
  for (const auto& [key, value] : md) {
    std::size_t value_size = key.ends_with("-bin") ? (value.size() + 2) / 3 * 4 : value.size();
    size += key.size() + value_size + kPerEntry;
  }
  return size;
}

void AddOutgoingHeaders(const Metadata& header_metadata, HttpResponse& response) {
  for (const auto& [key, value] : header_metadata) {
    // Binary values could break the header block; they have no HTTP form here.
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || static_cast<unsigned char>(c) >= 0x20; }) ||
        value.find('\x7f') != std::string::npos) {
      continue;
    }
    if (EqualFold(key, "Content-Disposition")) {
      response.headers.push_back({"Content-Disposition", value});
    } else if (EqualFold(key, "X-Content-Type-Options")) {
      response.headers.push_back({"X-Content-Type-Options", value});
    } else if (auto permanent = PermanentHeader(key)) {
      response.headers.push_back({std::string(kGatewayPrefix) + std::string(*permanent), value});
    } else if (StartsWithFold(key, kMetadataPrefix) && ValidKey(LowerAscii(key.substr(kMetadataPrefix.size())))) {
      response.headers.push_back({key.substr(kMetadataPrefix.size()), value});
    }
  }
}

}  // namespace quillmoor::front
