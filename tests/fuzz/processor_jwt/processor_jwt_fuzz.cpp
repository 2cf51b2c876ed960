// GetClaims on any bytes, three ways chosen by the first byte: the rest as a whole token; as a
// payload JSON text signed under the secret (so the payload reader is reached); as a header JSON
// text signed under the secret with HS256. Never a crash. Whatever is accepted must be JSON that
// nlohmann::json accepts too (numbers beyond a double aside), read to the same values, with UTF-8 texts; a signed
// header is accepted only when it names HS256.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/modules/string_tools/utf8.h"
#include "tests/support/jwt_reference/jwt_reference.h"

using namespace quillmoor;

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Utf8(const JWTClaims& c) {
  bool ok = string_tools::utf8::IsValid(c.UserEmail) && string_tools::utf8::IsValid(c.Issuer) &&
            string_tools::utf8::IsValid(c.Subject) && string_tools::utf8::IsValid(c.ID);
  if (c.Roles) {
    for (const std::string& r : *c.Roles) ok = ok && string_tools::utf8::IsValid(r);
  }
  for (const std::string& a : c.Audience) ok = ok && string_tools::utf8::IsValid(a);
  return ok;
}

// The accepted claims against nlohmann's reading of the same payload.
void SameAsReference(std::string_view payload, const JWTClaims& c) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::out_of_range&) {
    return;  // a number beyond a double, which JSON allows and nlohmann refuses
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  Require(j.is_object());
  const auto member = [&j](const char* name) { return j.contains(name) ? j.at(name) : nlohmann::json(); };
  const nlohmann::json id = member("user_id");
  Require(id.is_null() ? c.UserID == 0 : id.is_number_integer() && id.get<std::int64_t>() == c.UserID);
  const nlohmann::json email = member("user_email");
  Require(email.is_null() ? c.UserEmail.empty() : email.is_string() && email.get<std::string>() == c.UserEmail);
  const nlohmann::json roles = member("roles");
  if (roles.is_null()) {
    Require(!c.Roles.has_value());
  } else {
    Require(c.Roles.has_value() && roles.get<std::vector<std::string>>() == *c.Roles);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ProcessorJWT processor(
      kSecret, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); });
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const Result<JWTClaims> claims = processor.GetClaims(std::string(rest));
      if (claims) Require(Utf8(*claims));
      break;
    }
    case 1: {
      const Result<JWTClaims> claims =
          processor.GetClaims(jwt_reference::MakeToken(kHeader, rest, EVP_sha256(), kSecret));
      if (claims) {
        Require(Utf8(*claims));
        SameAsReference(rest, *claims);
      }
      break;
    }
    default: {
      const Result<JWTClaims> claims =
          processor.GetClaims(jwt_reference::MakeToken(rest, R"({"user_id":1})", EVP_sha256(), kSecret));
      if (claims) {
        const nlohmann::json j = nlohmann::json::parse(rest, nullptr, false);
        Require(j.is_object() && j.contains("alg") && j["alg"] == "HS256" && claims->UserID == 1);
      }
    }
  }
  return 0;
}
