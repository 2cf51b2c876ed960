// Tokens built the plain way, with OpenSSL's own HMAC() and base64 coder rather than the token
// processor's: the reference the processor's tests and fuzz target sign and read with.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace quillmoor::jwt_reference {

// base64url without padding, and back (text that is not base64 reads as the bytes it can).
std::string Base64Url(std::string_view bytes);
std::string FromBase64Url(std::string_view text);

// HMAC of data under key with md.
std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data);

// header_part "." payload_part "." base64url(MAC of the two) for parts taken as given.
std::string SignParts(std::string_view header_part, std::string_view payload_part, const EVP_MD* md,
                      std::string_view key);

// A compact token of two JSON texts signed with md under key.
std::string MakeToken(std::string_view header, std::string_view payload, const EVP_MD* md, std::string_view key);

}  // namespace quillmoor::jwt_reference
