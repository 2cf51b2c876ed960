// The JSON of a token's parts: the compact payload a token carries, written in the claims'
// order, and a strict RFC 8259 reading of a payload and of a header's "alg" straight into their
// targets, with no document built (a token is checked on every call, so this stays a scanner of
// its own rather than a general JSON library).
#pragma once

#include <string>
#include <string_view>

#include "internal/modules/processor_jwt/processor_jwt.h"

namespace quillmoor::claims_json {

// Members in the claims' order, the registered claims only when set; bytes that are not
// well-formed UTF-8 become U+FFFD, so the payload is always valid JSON.
std::string PayloadJson(const JWTClaims& c);
// False unless json is one well-formed object whose known members have their types.
bool ParsePayload(std::string_view json, JWTClaims* c);
// The header's "alg"; every other member is passed over. False without one.
bool ParseAlgorithm(std::string_view json, std::string* alg);

}  // namespace quillmoor::claims_json
