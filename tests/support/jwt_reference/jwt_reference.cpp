/*
 * Signs text with HMAC and joins the pieces into dotted tokens, with a base64url coder made by
 * adapting OpenSSL's padded base64 block functions. A whole token goes through the encoder for
 * both JSON texts, then the MAC over the joined parts, then the encoder again for the signature.
 */
#include "tests/support/jwt_reference/jwt_reference.h"

#include <openssl/hmac.h>

#include <algorithm>

namespace quillmoor::jwt_reference {

std::string Base64Url(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL that its return value leaves out, hence the extra
  // byte. Four input bytes need 4 * 2 + 1 = 9; n is 8, and dropping two '=' leaves 6 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string FromBase64Url(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '-', '+');
  std::replace(t.begin(), t.end(), '_', '/');
  std::size_t pad = 0;
  while (t.size() % 4 != 0) t += '=', ++pad;
  std::string out(t.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  // The decoder counts padding as decoded zero bytes, so they are cut off here: 6 characters gain
  // 2 '=', decode to 6 bytes and keep 4. A negative result, meaning bad input, gives an empty
  // string.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string SignParts(std::string_view header_part, std::string_view payload_part, const EVP_MD* md,
                      std::string_view key) {
  // The MAC covers the encoded text with its dot, not the decoded JSON, so parts that are not
  // valid base64url can be signed too.
  const std::string input = std::string(header_part) + "." + std::string(payload_part);
  return input + "." + Base64Url(Mac(md, key, input));
}

std::string MakeToken(std::string_view header, std::string_view payload, const EVP_MD* md, std::string_view key) {
  return SignParts(Base64Url(header), Base64Url(payload), md, key);
}

}  // namespace quillmoor::jwt_reference
