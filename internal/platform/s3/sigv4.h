// AWS Signature Version 4 for S3 requests, and the small encoders it needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::s3::sigv4 {

// Lower-case hexadecimal digits of the bytes.
std::string HexLower(std::string_view bytes);
// The SHA-256 digest of data, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// RFC 3986 percent-encoding as S3 canonicalises it: every byte but A-Z a-z 0-9 - . _ ~ becomes
// %XX (upper-case); "/" is kept when keep_slash (object key paths).
std::string UriEncode(std::string_view text, bool keep_slash);

struct Request {
  std::string method;
  std::string canonical_uri;    // already encoded, "/bucket/key"
  std::string canonical_query;  // already encoded and sorted; empty for none
  // Header names in lower case, values trimmed; sorted by name. Must hold host and x-amz-date.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // Sha256Hex of the body
};

// The value of the Authorization header for request, signed at amz_date ("YYYYMMDDTHHMMSSZ").
std::string Authorization(const Request& request, std::string_view access_key_id, std::string_view secret_access_key,
                          std::string_view region, std::string_view amz_date);

}  // namespace quillmoor::s3::sigv4
