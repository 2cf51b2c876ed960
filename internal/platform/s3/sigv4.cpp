/*
 * Builds the AWS Signature Version 4 authorization value for an S3 request, with OpenSSL doing the
 * hashing. The request is flattened into one text, whose hash goes into a second text with the
 * time and scope, and a key derived from the secret signs that. Nothing is sorted or normalised
 * here, so the caller must pass headers ready to sign.
 */
#include "internal/platform/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/platform/text.h"

namespace quillmoor::s3::sigv4 {
namespace {

// Returns raw digest bytes, not hex, because Authorization uses them as the key of the next step.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string UriEncode(std::string_view text, bool keep_slash) { return PercentEncode(text, keep_slash ? "/" : ""); }

std::string Authorization(const Request& request, std::string_view access_key_id, std::string_view secret_access_key,
                          std::string_view region, std::string_view amz_date) {
  std::string signed_headers;
  std::string canonical;
  canonical.append(request.method).append("\n");
  canonical.append(request.canonical_uri).append("\n");
  canonical.append(request.canonical_query).append("\n");
  for (const auto& [name, value] : request.headers) {
    // Names must be lower-case and sorted. Headers host and x-amz-date give the list
    // "host;x-amz-date".
    canonical.append(name).append(":").append(value).append("\n");
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers.append(name);
  }
  canonical.append("\n").append(signed_headers).append("\n").append(request.payload_hash);

  // amz_date must equal the x-amz-date header; its first eight characters are the day.
  const std::string_view date = amz_date.substr(0, 8);
  std::string scope;
  scope.append(date).append("/").append(region).append("/s3/aws4_request");
  std::string to_sign = "AWS4-HMAC-SHA256\n";
  to_sign.append(amz_date).append("\n").append(scope).append("\n").append(Sha256Hex(canonical));

  // Each result keys the next step, which ties the final key to one day, region and service.
  std::string key = HmacSha256(std::string("AWS4").append(secret_access_key), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, "s3");
  key = HmacSha256(key, "aws4_request");
  const std::string signature = HexLower(HmacSha256(key, to_sign));

  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out.append(access_key_id).append("/").append(scope);
  out.append(", SignedHeaders=").append(signed_headers);
  out.append(", Signature=").append(signature);
  return out;
}

}  // namespace quillmoor::s3::sigv4
