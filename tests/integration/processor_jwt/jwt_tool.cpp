// Drives the token processor from another program: one JSON request per line on standard input,
// one JSON answer per line on standard output. The secret travels in hex so any bytes can.
//
//   {"op":"access","secret_hex":"..","now_ms":1741953600900,"user_id":1,"email":"..","roles":[..]}
//   {"op":"refresh","secret_hex":"..","user_id":1}                      -> {"token":".."}
//   {"op":"check","secret_hex":"..","now_ms":..,"token":".."}           -> {"claims":{..}}
// Without "now_ms" the system clock is used. A refusal answers {"error":"<text>"}.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/modules/processor_jwt/processor_jwt.h"

namespace {

using quillmoor::JWTClaims;
using quillmoor::ProcessorJWT;
using json = nlohmann::ordered_json;

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

json Time(const std::optional<std::chrono::sys_seconds>& t) {
  return t ? json(t->time_since_epoch().count()) : json(nullptr);
}

json ClaimsJson(const JWTClaims& c) {
  return json{{"user_id", c.UserID},
              {"user_email", c.UserEmail},
              {"roles", c.Roles ? json(*c.Roles) : json(nullptr)},
              {"iss", c.Issuer},
              {"sub", c.Subject},
              {"aud", c.Audience},
              {"exp", Time(c.ExpiresAt)},
              {"nbf", Time(c.NotBefore)},
              {"iat", Time(c.IssuedAt)},
              {"jti", c.ID}};
}

json Answer(const json& req) {
  quillmoor::Clock clock = [] { return std::chrono::system_clock::now(); };
  if (req.contains("now_ms")) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(req["now_ms"].get<std::int64_t>()));
    clock = [at] { return at; };
  }
  const ProcessorJWT processor(FromHex(req.value("secret_hex", "")), clock);
  const std::string op = req.at("op");
  if (op == "check") {
    quillmoor::Result<JWTClaims> claims = processor.GetClaims(req.at("token").get<std::string>());
    if (!claims) return {{"error", claims.error().Text()}};
    return {{"claims", ClaimsJson(*claims)}};
  }
  quillmoor::Result<std::string> token =
      op == "access" ? processor.GenerateAccessToken(req.at("user_id"), req.value("email", ""),
                                                     req.value("roles", std::vector<std::string>{}))
                     : processor.GenerateRefreshToken(req.at("user_id"));
  if (!token) return {{"error", token.error().Text()}};
  return {{"token", *token}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << Answer(json::parse(line)).dump() << std::endl;
  }
}
