// The token processor: the exact bytes it issues, the time rules, which algorithms and forms it
// accepts, and the empty secret. Reference tokens are built here with OpenSSL's own HMAC() and
// base64 coder, not with the processor's.
#include "internal/modules/processor_jwt/processor_jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "tests/support/jwt_reference/jwt_reference.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using jwt_reference::Base64Url;
using jwt_reference::FromBase64Url;
using jwt_reference::Mac;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

// The default key of both Fixture and MakeToken, so a token built without naming a key verifies in
// a processor built without naming a secret. The trailing-space case of the malformed tokens
// spells the text out by hand, so changing this constant would turn that case into just another
// foreign secret.
constexpr std::string_view kSecret = "test-secret";
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// 2025-03-14 12:00:00 UTC and the fixed instants the tests read the clock at.
constexpr std::int64_t kNoon = 1741953600;
const system_clock::time_point kNoonTime = system_clock::time_point(std::chrono::seconds(kNoon));

// header_part "." payload_part "." and their HS256 MAC under the secret, the parts taken as given.
std::string SignParts(std::string_view header_part, std::string_view payload_part) {
  // Neither part is encoded or checked on the way: SignParts(head, "e31") gets a correct MAC over
  // badly encoded text, so the processor cannot refuse that token for its signature.
  return jwt_reference::SignParts(header_part, payload_part, EVP_sha256(), kSecret);
}

// A compact token of the given JSON texts, signed with md under key.
std::string MakeToken(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                      std::string_view key = kSecret) {
  return jwt_reference::MakeToken(header, payload, md, key);
}

struct Parts {
  std::string header, payload, signature;
};
// Cuts at the first two dots: in "aa.bb.cc" a is 2 and b is 5, so the payload part is substr(3,
// 2). It does not check that both dots exist, so it is for tokens the processor has issued and not
// for the malformed ones.
Parts Split(const std::string& token) {
  const std::size_t a = token.find('.');
  const std::size_t b = token.find('.', a + 1);
  return {FromBase64Url(token.substr(0, a)), FromBase64Url(token.substr(a + 1, b - a - 1)), token.substr(b + 1)};
}

// A processor whose clock reads the member now.
class Fixture {
 public:
  // The clock lambda holds this and reads now whenever it is called, so a test moves time by
  // assigning f.now. A copied or moved Fixture would carry a processor that still reads the first
  // object's now, so keep each one in place.
  explicit Fixture(std::string_view secret = kSecret) : processor(secret, [this] { return now; }) {}
  // 900 ms past the second, so cutting and rounding give different results: a cut time claim is
  // 12:00:00, a rounded one would be 12:00:01. Declared before processor, so it is already set if
  // the clock is read during construction.
  system_clock::time_point now = kNoonTime + 900ms;
  ProcessorJWT processor;
};

// The ASSERT must come first, because r.error() may only be read when r holds no claims. It
// returns from this helper alone, so a loop over cases goes on after a failure. The fixed text
// also checks that a refusal does not tell which rule was broken.
void ExpectRefused(const Result<JWTClaims>& r) {
  ASSERT_FALSE(r) << "accepted, user " << r->UserID;
  EXPECT_EQ(r.error().Text(), "invalid or expired token");
  EXPECT_THAT(r, FailsWith(ErrInvalidToken));
}

TEST(ProcessorJWTTest, IssuedTokensHaveTheExactHeaderAndPayloadBytes) {
  Fixture f;  // 12:00:00.900: every time is cut to 12:00:00
  struct Case {
    std::string name;
    std::int64_t id;
    std::string email;
    std::vector<std::string> roles;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"three roles in their order",
       42,
       "ann@example.com",
       {"author", "user", "admin"},
       R"({"user_id":42,"user_email":"ann@example.com","roles":["author","user","admin"],"exp":1741964400,"nbf":1741953600,"iat":1741953600})"},
      {"no roles is an empty list",
       1,
       "b@example.com",
       {},
       R"({"user_id":1,"user_email":"b@example.com","roles":[],"exp":1741964400,"nbf":1741953600,"iat":1741953600})"},
      {"an empty e-mail is written",
       -5,
       "",
       {"user"},
       R"({"user_id":-5,"user_email":"","roles":["user"],"exp":1741964400,"nbf":1741953600,"iat":1741953600})"},
      {"JSON-escaped text",
       INT64_MAX,
       "q\"b\\s/\n\t\x01\xD0\xAF",
       {"r\x7f"},
       R"({"user_id":9223372036854775807,"user_email":"q\"b\\s/\n\t\u0001Я","roles":["r)"
       "\x7f"
       R"("],"exp":1741964400,"nbf":1741953600,"iat":1741953600})"},
      {"bytes that are not UTF-8 become U+FFFD",
       2,
       "a\xFF\xC3",
       {},
       R"({"user_id":2,"user_email":"a)"
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       R"(","roles":[],"exp":1741964400,"nbf":1741953600,"iat":1741953600})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> token = f.processor.GenerateAccessToken(c.id, c.email, c.roles);
    ASSERT_THAT(token, IsOk());
    const Parts p = Split(*token);
    EXPECT_EQ(p.header, kHS256Header);
    EXPECT_EQ(p.payload, c.payload);
    const std::string input = token->substr(0, token->rfind('.'));
    EXPECT_EQ(p.signature, Base64Url(Mac(EVP_sha256(), kSecret, input)));
    EXPECT_EQ(token->find('='), std::string::npos);
  }
}

TEST(ProcessorJWTTest, ARefreshTokenHoldsAnEmptyEmailNullRolesAndAFreshV4UUID) {
  Fixture f;
  Result<std::string> a = f.processor.GenerateRefreshToken(7);
  Result<std::string> b = f.processor.GenerateRefreshToken(7);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The delimiter re is needed because the pattern itself contains )", which would end a plain raw
  // string. The 4 that opens the third group is the UUID version, and the [89ab] that opens the
  // fourth is its variant. exp is 604800 s, seven days, after iat.
  const std::regex shape(
      R"re(\{"user_id":7,"user_email":"","roles":null,"exp":1742558400,"nbf":1741953600,"iat":1741953600,"jti":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::smatch ma, mb;
  // Named strings, because an smatch keeps iterators into the text it matched: ma[1] and mb[1] are
  // read after the matching and must not point into temporaries that are gone.
  const std::string pa = Split(*a).payload, pb = Split(*b).payload;
  ASSERT_TRUE(std::regex_match(pa, ma, shape)) << pa;
  ASSERT_TRUE(std::regex_match(pb, mb, shape)) << pb;
  EXPECT_NE(ma[1], mb[1]);
  EXPECT_EQ(Split(*a).header, kHS256Header);
}

// An access token has no random part, so its bytes depend on the arguments, the secret and the
// second alone. The three calls read the clock at 12:00:00.900, 12:00:00.999 and 12:00:01: the
// first two are cut to the same second and agree, the third has other time claims.
TEST(ProcessorJWTTest, AccessTokensOfOneSecondAreIdentical) {
  Fixture f;
  Result<std::string> a = f.processor.GenerateAccessToken(3, "c@example.com", {"organizer"});
  f.now = kNoonTime + 999ms;
  Result<std::string> b = f.processor.GenerateAccessToken(3, "c@example.com", {"organizer"});
  f.now = kNoonTime + 1s;
  Result<std::string> c = f.processor.GenerateAccessToken(3, "c@example.com", {"organizer"});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(ProcessorJWTTest, IssuedTokensReadBackAsTheirClaims) {
  Fixture f;
  Result<std::string> access = f.processor.GenerateAccessToken(42, "ann@example.com", {"author", "user"});
  Result<std::string> refresh = f.processor.GenerateRefreshToken(42);
  ASSERT_TRUE(access && refresh);

  Result<JWTClaims> a = f.processor.GetClaims(*access);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->UserID, 42);
  EXPECT_EQ(a->UserEmail, "ann@example.com");
  EXPECT_EQ(a->Roles, (std::vector<std::string>{"author", "user"}));
  EXPECT_EQ(a->IssuedAt, sys_seconds(std::chrono::seconds(kNoon)));
  EXPECT_EQ(a->NotBefore, sys_seconds(std::chrono::seconds(kNoon)));
  EXPECT_EQ(a->ExpiresAt, sys_seconds(std::chrono::seconds(kNoon)) + 3h);
  EXPECT_EQ(a->ID, "");

  Result<JWTClaims> r = f.processor.GetClaims(*refresh);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->UserID, 42);
  EXPECT_EQ(r->UserEmail, "");
  // The null that a refresh token writes comes back as no value, which differs from the empty list
  // that an access token without roles writes as [].
  EXPECT_FALSE(r->Roles.has_value());
  EXPECT_EQ(r->ExpiresAt, sys_seconds(std::chrono::seconds(kNoon)) + std::chrono::days(7));
  EXPECT_EQ(r->ID.size(), 36u);
  EXPECT_TRUE(r->Issuer.empty() && r->Subject.empty() && r->Audience.empty());
}

TEST(ProcessorJWTTest, TimesHoldToTheSecondWithNoLeeway) {
  Fixture f;  // issued at 12:00:00.900: nbf = iat = 12:00:00
  Result<std::string> access = f.processor.GenerateAccessToken(1, "a@example.com", {"user"});
  Result<std::string> refresh = f.processor.GenerateRefreshToken(1);
  ASSERT_TRUE(access && refresh);
  struct Case {
    std::string name;
    const std::string* token;
    system_clock::duration after_noon;
    bool accepted;
  };
  // The valid span includes its first instant and excludes its end: with nbf 12:00:00 and exp
  // 15:00:00, 14:59:59.999999999 passes and 15:00:00 does not. The access token was made at .900
  // but is good from 12:00:00, since nbf is the cut time. The 1ns cases need a system_clock that
  // ticks in nanoseconds, as libstdc++'s does; a coarser one would not compile with them.
  const std::vector<Case> cases = {
      {"access, just before its issue second", &*access, -1ms, false},
      {"access, at its issue second", &*access, 0s, true},
      {"access, 2:59:59 after", &*access, 3h - 1s, true},
      {"access, the last instant before 3:00:00", &*access, 3h - 1ns, true},
      {"access, at 3:00:00", &*access, 3h, false},
      {"access, 3:00:00.001 after", &*access, 3h + 1ms, false},
      {"access, a day after", &*access, 24h, false},
      {"refresh, just before its issue second", &*refresh, -1ns, false},
      {"refresh, at its issue second", &*refresh, 0s, true},
      {"refresh, 7 days less a second after", &*refresh, std::chrono::days(7) - 1s, true},
      {"refresh, at 7 days", &*refresh, std::chrono::days(7), false},
      {"refresh, 8 days after", &*refresh, std::chrono::days(8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.now = kNoonTime + c.after_noon;
    Result<JWTClaims> claims = f.processor.GetClaims(*c.token);
    if (c.accepted) {
      EXPECT_THAT(claims, IsOk());
    } else {
      ExpectRefused(claims);
    }
  }
}

TEST(ProcessorJWTTest, OnlyTheHmacFamilyIsAcceptedEachWithItsOwnAlgorithm) {
  Fixture f;
  f.now = kNoonTime;
  const std::string payload = R"({"user_id":8,"user_email":"","roles":["author"],"exp":1741964400})";
  const auto header = [](std::string_view alg) {
    return std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})";
  };
  // Despite its name, this input carries the header that says none. One case leaves the signature
  // empty, the other adds a correct HS256 MAC, so the second can be refused only for the algorithm
  // it names.
  const std::string hs256_input = Base64Url(header("none")) + "." + Base64Url(payload);
  struct Case {
    std::string name;
    std::string token;
    bool accepted;
  };
  // The accepted cases show that typ may be missing or different and that an unknown member such
  // as kid does not matter. The RS256, ES256 and hs256 cases carry a MAC that is right for HS256
  // under the secret, so their refusal rests on the name alone, matched exactly. The mismatched
  // pairs show that the MAC is checked with the hash the header names and not with whichever one
  // fits.
  const std::vector<Case> cases = {
      {"HS256", MakeToken(header("HS256"), payload, EVP_sha256()), true},
      {"HS384", MakeToken(header("HS384"), payload, EVP_sha384()), true},
      {"HS512", MakeToken(header("HS512"), payload, EVP_sha512()), true},
      {"no typ, members in another order", MakeToken(R"({"kid":"x","alg":"HS512"})", payload, EVP_sha512()), true},
      {"a typ that is not JWT", MakeToken(R"({"alg":"HS256","typ":"other"})", payload), true},
      {"none, no signature", hs256_input + ".", false},
      {"none, signed with HS256", hs256_input + "." + Base64Url(Mac(EVP_sha256(), kSecret, hs256_input)), false},
      {"RS256, signed with HS256 under the secret", MakeToken(header("RS256"), payload, EVP_sha256()), false},
      {"ES256, signed with HS256 under the secret", MakeToken(header("ES256"), payload, EVP_sha256()), false},
      {"HS256 named in lower case", MakeToken(header("hs256"), payload, EVP_sha256()), false},
      {"HS256 header, HS512 signature", MakeToken(header("HS256"), payload, EVP_sha512()), false},
      {"HS384 header, HS256 signature", MakeToken(header("HS384"), payload, EVP_sha256()), false},
      {"HS512 header, HS384 signature", MakeToken(header("HS512"), payload, EVP_sha384()), false},
      {"no alg", MakeToken(R"({"typ":"JWT"})", payload), false},
      {"alg null", MakeToken(R"({"alg":null})", payload), false},
      {"alg not a text", MakeToken(R"({"alg":256})", payload), false},
      {"header not an object", MakeToken(R"(["HS256"])", payload), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JWTClaims> claims = f.processor.GetClaims(c.token);
    if (c.accepted) {
      ASSERT_THAT(claims, IsOk());
      EXPECT_EQ(claims->UserID, 8);
      EXPECT_EQ(claims->Roles, std::vector<std::string>{"author"});
    } else {
      ExpectRefused(claims);
    }
  }
}

TEST(ProcessorJWTTest, MalformedOrForgedTokensAreRefusedWithOneText) {
  Fixture f;
  Result<std::string> issued = f.processor.GenerateAccessToken(5, "e@example.com", {"user"});
  ASSERT_TRUE(issued);
  const std::string good = *issued;
  // The untouched token must pass first; otherwise the refusals below could have a cause other
  // than the change each case makes.
  ASSERT_TRUE(f.processor.GetClaims(good));
  const std::size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  const std::string head = good.substr(0, dot1), body = good.substr(dot1 + 1, dot2 - dot1 - 1),
                    sig = good.substr(dot2 + 1);
  std::string tampered = Split(good).payload;
  // 11 is the length of "user_id":5, nine characters for the quoted name, one colon and one digit.
  // The altered payload stays valid JSON, so it is the signature that no longer fits.
  tampered.replace(tampered.find("\"user_id\":5"), 11, "\"user_id\":6");
  std::string flipped_sig = sig;
  // Chooses between two letters so that the character surely changes: A becomes B, anything else
  // becomes A. The first character holds the top six bits of the first byte, so the decoded MAC
  // changes too.
  flipped_sig[0] = flipped_sig[0] == 'A' ? 'B' : 'A';
  // The last of 43 characters carries 2 unused bits; setting one is another text for the same bytes.
  std::string noncanonical_sig = sig;
  noncanonical_sig.back() = static_cast<char>(noncanonical_sig.back() + 1);
  const std::string payload = Split(good).payload;
  // The same texts in their canonical form pass: `{"alg":"HS256"} ` and `{"user_id":1,"user_email":"?>?"}`.
  ASSERT_TRUE(f.processor.GetClaims(SignParts("eyJhbGciOiJIUzI1NiJ9IA", body)));
  ASSERT_TRUE(f.processor.GetClaims(SignParts(head, "eyJ1c2VyX2lkIjoxLCJ1c2VyX2VtYWlsIjoiPz4_In0")));

  // The short payloads can be checked by hand: {} encodes to e30, whose last character has two
  // unused bits. e31 sets one of them, e30= adds padding, and e30AA has five characters, a length
  // base64 never produces because the one left over holds less than a byte. A signature of 42
  // characters decodes to 31 bytes, one less than an HS256 MAC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"payload altered after signing", head + "." + Base64Url(tampered) + "." + sig},
      {"signed under another secret", MakeToken(kHS256Header, payload, EVP_sha256(), "other-secret")},
      {"signed under the secret with a trailing space", MakeToken(kHS256Header, payload, EVP_sha256(), "test-secret ")},
      {"one signature character changed", head + "." + body + "." + flipped_sig},
      {"signature with unused bits set", head + "." + body + "." + noncanonical_sig},
      {"signature cut short", head + "." + body + "." + sig.substr(0, 42)},
      {"signature one character longer", head + "." + body + "." + sig + "A"},
      {"signature padded", head + "." + body + "." + sig + "="},
      {"standard base64 alphabet", head + "." + body + "." + std::string(43, '+')},
      {"a foreign character in the payload", head + "." + body.substr(0, 10) + "!" + body.substr(11) + "." + sig},
      {"a foreign character in the header", "*" + head.substr(1) + "." + body + "." + sig},
      {"a payload of impossible length", head + "." + body + "AAAAA" + "." + sig},
      {"no signature part", head + "." + body},
      {"empty signature", head + "." + body + "."},
      {"one part", head},
      {"empty", ""},
      {"only dots", ".."},
      {"four parts", good + "." + sig},
      {"empty header", "." + body + "." + sig},
      {"garbage", "not-a-token"},
      {"white space around", " " + good},
      // Signed as they stand, so only the decoding can refuse them.
      {"payload in the standard alphabet", SignParts(head, "eyJ1c2VyX2lkIjoxLCJ1c2VyX2VtYWlsIjoiPz4/In0")},
      {"payload padded", SignParts(head, Base64Url("{}") + "=")},
      {"payload with unused bits set", SignParts(head, "e31")},
      {"payload of impossible length", SignParts(head, "e30AA")},
      {"empty payload", SignParts(head, "")},
      {"header padded", SignParts(Base64Url(kHS256Header) + "=", body)},
      {"header with unused bits set", SignParts("eyJhbGciOiJIUzI1NiJ9IB", body)},
      {"bearer prefix left on", "Bearer " + good},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    ExpectRefused(f.processor.GetClaims(token));
  }
}

TEST(ProcessorJWTTest, PayloadsThatAreNotClaimsJSONAreRefused) {
  Fixture f;
  // Each payload goes out under a correct HS256 signature, so the refusal must come from reading
  // it. A missing exp is not the reason either, since {} is accepted in the next test.
  // 9223372036854775808 is one more than INT64_MAX. Text that is not UTF-8 is refused here,
  // although the issuing side replaces such bytes with U+FFFD. The nested case opens 100 lists;
  // the next test shows 60 accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not closed", R"({"user_id":1)"},
      {"an array", R"([1])"},
      {"a text", R"("x")"},
      {"empty", ""},
      {"text after the object", R"({"user_id":1} x)"},
      {"two objects", R"({}{})"},
      {"trailing comma", R"({"user_id":1,})"},
      {"single quotes", R"({'user_id':1})"},
      {"user_id as a text", R"({"user_id":"1"})"},
      {"user_id with a fraction", R"({"user_id":1.5})"},
      {"user_id with an exponent", R"({"user_id":1e3})"},
      {"user_id beyond 64 bits", R"({"user_id":9223372036854775808})"},
      {"user_id with a leading zero", R"({"user_id":01})"},
      {"user_id with a plus", R"({"user_id":+1})"},
      {"roles as a text", R"({"roles":"admin"})"},
      {"a role that is a number", R"({"roles":["user",1]})"},
      {"a null role", R"({"roles":[null]})"},
      {"user_email as a list", R"({"user_email":["a"]})"},
      {"exp as a text", R"({"exp":"1741964400"})"},
      {"exp beyond any time", R"({"exp":1e300})"},
      {"exp as true", R"({"exp":true})"},
      {"aud as a number", R"({"aud":5})"},
      {"a bad escape", R"({"user_email":"\x"})"},
      {"a short \\u escape", R"({"user_email":"\u12"})"},
      {"a lone high surrogate", R"({"user_email":"\ud83d"})"},
      {"a lone low surrogate", R"({"user_email":"\ude00"})"},
      {"a raw control character", "{\"user_email\":\"a\nb\"}"},
      {"bytes that are not UTF-8", "{\"user_email\":\"a\xFF\"}"},
      {"an overlong UTF-8 form", "{\"user_email\":\"\xC0\xAF\"}"},
      {"a bad value in an unknown member", R"({"other":[1,]})"},
      {"a bare word in an unknown member", R"({"other":nul})"},
      {"a number without digits", R"({"other":-})"},
      {"a fraction without digits", R"({"other":1.})"},
      {"unknown members nested past 64 levels", R"({"deep":)" + std::string(100, '[') + std::string(100, ']') + "}"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    ExpectRefused(f.processor.GetClaims(MakeToken(kHS256Header, payload)));
  }
}

TEST(ProcessorJWTTest, PayloadsAreReadByTheJSONRules) {
  Fixture f;
  // Exactly noon: the registered case has nbf at noon and exp one second later, so the clock must
  // stand inside that one second.
  f.now = kNoonTime;
  struct Case {
    std::string name;
    std::string payload;
    JWTClaims want;
  };
  const auto claims = [](std::int64_t id, std::string email, std::optional<std::vector<std::string>> roles) {
    JWTClaims c;
    c.UserID = id;
    c.UserEmail = std::move(email);
    c.Roles = std::move(roles);
    return c;
  };
  JWTClaims registered = claims(3, "", std::nullopt);
  registered.Issuer = "iss-1";
  registered.Subject = "sub-1";
  registered.Audience = {"a", "b"};
  registered.ExpiresAt = sys_seconds(std::chrono::seconds(kNoon + 1));
  registered.NotBefore = sys_seconds(std::chrono::seconds(kNoon));
  registered.IssuedAt = sys_seconds(std::chrono::seconds(kNoon + 1000));
  registered.ID = "id-1";
  JWTClaims one_audience = claims(0, "", std::nullopt);
  one_audience.Audience = {"only"};
  // Shared by two cases: 1741953601.75 is cut to 1741953601, and 1.741953601e9 is the same whole
  // number. A time claim may thus have a fraction or an exponent, for both of which user_id is
  // refused in the test above.
  JWTClaims fraction = claims(0, "", std::nullopt);
  fraction.ExpiresAt = sys_seconds(std::chrono::seconds(kNoon + 1));

  const std::vector<Case> cases = {
      {"an empty object: no exp is no refusal", "{}", claims(0, "", std::nullopt)},
      {"every registered claim",
       R"({"user_id":3,"iss":"iss-1","sub":"sub-1","aud":["a","b"],"exp":1741953601,"nbf":1741953600,"iat":1741954600,"jti":"id-1"})",
       registered},
      {"aud as one text", R"({"aud":"only"})", one_audience},
      {"unknown members of every kind are passed over",
       R"({"x":{"a":[1,-2.5e-3,{"b":null,"c":"\"}"}],"d":true},"user_id":5,"y":false,"z":[[],{}],"w":0})",
       claims(5, "", std::nullopt)},
      {"escapes in texts", R"({"user_email":"a\u00e9\ud83d\ude00\n\/\"\\","roles":["\u0075ser"]})",
       claims(0, "aé\xF0\x9F\x98\x80\n/\"\\", std::vector<std::string>{"user"})},
      {"an escaped member name", R"({"user\u005fid":9})", claims(9, "", std::nullopt)},
      {"raw UTF-8", "{\"user_email\":\"\xD0\xAF@\xF0\x9F\x98\x80\"}",
       claims(0, "\xD0\xAF@\xF0\x9F\x98\x80", std::nullopt)},
      {"nulls read as absent", R"({"user_id":null,"user_email":null,"roles":null,"exp":null,"nbf":null,"aud":null})",
       claims(0, "", std::nullopt)},
      {"an empty role list stays a list", R"({"roles":[]})", claims(0, "", std::vector<std::string>{})},
      {"white space everywhere", " \t\r\n{ \"user_id\" : 4 ,\n\"roles\" : [ \"a\" , \"b\" ] } \n",
       claims(4, "", std::vector<std::string>{"a", "b"})},
      {"a repeated member: the last one holds", R"({"user_id":1,"roles":["a"],"user_id":2,"roles":["b"]})",
       claims(2, "", std::vector<std::string>{"b"})},
      {"a fractional exp is cut to the second", R"({"exp":1741953601.75})", fraction},
      {"an exp with an exponent", R"({"exp":1.741953601e9})", fraction},
      {"negative zero", R"({"user_id":-0})", claims(0, "", std::nullopt)},
      {"unknown members nested 60 levels", R"({"deep":)" + std::string(60, '[') + std::string(60, ']') + "}",
       claims(0, "", std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JWTClaims> got = f.processor.GetClaims(MakeToken(kHS256Header, c.payload));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->UserID, c.want.UserID);
    EXPECT_EQ(got->UserEmail, c.want.UserEmail);
    EXPECT_EQ(got->Roles, c.want.Roles);
    EXPECT_EQ(got->Issuer, c.want.Issuer);
    EXPECT_EQ(got->Subject, c.want.Subject);
    EXPECT_EQ(got->Audience, c.want.Audience);
    EXPECT_EQ(got->ExpiresAt, c.want.ExpiresAt);
    EXPECT_EQ(got->NotBefore, c.want.NotBefore);
    EXPECT_EQ(got->IssuedAt, c.want.IssuedAt);
    EXPECT_EQ(got->ID, c.want.ID);
  }
}

TEST(ProcessorJWTTest, TimeClaimsOfForeignTokensFollowTheSameRules) {
  Fixture f;
  struct Case {
    std::string name;
    std::string payload;
    system_clock::duration after_noon;
    bool accepted;
  };
  // An exp of 1741953600.75 read at 12:00:00.100 would still be ahead if the fraction counted; it
  // is cut to 12:00:00 and so refused. The two values of 9000000000000000000 fit in 64 bits as
  // seconds but not as nanoseconds, so comparing them in a nanosecond unit would overflow and
  // could turn an exp far ahead into one long past.
  const std::vector<Case> cases = {
      {"exp one second ahead", R"({"exp":1741953601})", 0s, true},
      {"exp now", R"({"exp":1741953600})", 0s, false},
      {"exp now, half a second in", R"({"exp":1741953600})", 500ms, false},
      {"exp .75 ahead is cut to now", R"({"exp":1741953600.75})", 100ms, false},
      {"nbf now", R"({"nbf":1741953600})", 0s, true},
      {"nbf a second ahead", R"({"nbf":1741953601})", 999ms, false},
      {"iat in the future is not checked", R"({"iat":1841953600})", 0s, true},
      {"exp long past", R"({"exp":0})", 0s, false},
      {"exp far in the future", R"({"exp":9000000000000000000})", 0s, true},
      {"nbf far in the past", R"({"nbf":-9000000000000000000})", 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.now = kNoonTime + c.after_noon;
    Result<JWTClaims> got = f.processor.GetClaims(MakeToken(kHS256Header, c.payload));
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      ExpectRefused(got);
    }
  }
}

TEST(ProcessorJWTTest, TheSecretIsUsedByteForByteForEveryAlgorithmAndLength) {
  // Keys shorter than, as long as and longer than the SHA-256 (64) and SHA-512 (128) blocks.
  const std::vector<std::string> secrets = {"k",
                                            std::string("a\0b", 3),
                                            " padded \n",
                                            std::string(63, 'x'),
                                            std::string(64, 'x'),
                                            std::string(65, 'x'),
                                            std::string(128, 'y'),
                                            std::string(129, 'y'),
                                            std::string(300, '\xF0')};
  const std::string payload = R"({"user_id":11})";
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(testing::Message() << "secret of " << secret.size() << " bytes");
    // HMAC hashes a key longer than the block first and pads a shorter one with zero bytes, so the
    // lengths around 64 and 128 take both ways for each block size. The secret is passed on with
    // its length, so the zero byte inside the three-byte secret does not end it.
    Fixture f(secret);
    for (const auto& [alg, md] : {std::pair{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}}) {
      SCOPED_TRACE(alg);
      const std::string header = std::string(R"({"alg":")") + alg + "\"}";
      Result<JWTClaims> got = f.processor.GetClaims(MakeToken(header, payload, md, secret));
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->UserID, 11);
      // The added byte must not be zero: HMAC pads a short key with zero bytes, so a zero added to
      // it would give the same MAC.
      ExpectRefused(f.processor.GetClaims(MakeToken(header, payload, md, secret + "z")));
    }
    Result<std::string> issued = f.processor.GenerateAccessToken(11, "", {});
    ASSERT_TRUE(issued);
    const std::string input = issued->substr(0, issued->rfind('.'));
    EXPECT_EQ(issued->substr(issued->rfind('.') + 1), Base64Url(Mac(EVP_sha256(), secret, input)));
  }
}

TEST(ProcessorJWTTest, AnEmptySecretIssuesNothingAndAcceptsNothing) {
  Fixture open("");
  Fixture keyed;
  EXPECT_FALSE(open.processor.Enabled());
  EXPECT_TRUE(keyed.processor.Enabled());

  Result<std::string> access = open.processor.GenerateAccessToken(1, "a@example.com", {"admin"});
  ASSERT_THAT(access, FailsWith(ErrTokensOff));
  Result<std::string> refresh = open.processor.GenerateRefreshToken(1);
  ASSERT_THAT(refresh, FailsWith(ErrTokensOff));

  const std::string payload = R"({"user_id":1,"roles":["admin"]})";
  Result<std::string> other = keyed.processor.GenerateAccessToken(1, "a@example.com", {"admin"});
  ASSERT_TRUE(other);
  // HMAC is also defined for an empty key, so the first two tokens carry a MAC that computing with
  // this secret would confirm. Their refusal shows that GetClaims looks at more than the MAC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HS256 under the empty key", MakeToken(kHS256Header, payload, EVP_sha256(), "")},
      {"HS512 under the empty key", MakeToken(R"({"alg":"HS512"})", payload, EVP_sha512(), "")},
      {"a token of another secret", *other},
      {"none", Base64Url(R"({"alg":"none"})") + "." + Base64Url(payload) + "."},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    ExpectRefused(open.processor.GetClaims(token));
  }
}

TEST(ProcessorJWTTest, OneProcessorServesManyThreads) {
  ProcessorJWT processor(kSecret);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and lives until the joins below. The threads only count failures, and the
    // assertion is made once on the main thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // i stays below 300, so t * 1000 + i is different for every pass: thread 2 at i = 5 uses
        // 2005. Claims mixed up between threads would therefore show as a wrong UserID.
        Result<std::string> a = processor.GenerateAccessToken(t * 1000 + i, "m@example.com", {"user"});
        Result<std::string> r = processor.GenerateRefreshToken(t * 1000 + i);
        if (!a || !r) {
          ++failures;
          continue;
        }
        Result<JWTClaims> ca = processor.GetClaims(*a);
        Result<JWTClaims> cr = processor.GetClaims(*r);
        if (!ca || !cr || ca->UserID != t * 1000 + i || cr->UserID != t * 1000 + i) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// The false cases are near misses: another letter case, a prefix of a held role, the empty name.
// Roles starts without a value, and HasRole then answers false instead of failing.
TEST(JWTClaimsTest, HasRoleIsAnExactMatchOfTheListAlone) {
  JWTClaims c;
  EXPECT_FALSE(c.HasRole("user"));
  c.Roles = std::vector<std::string>{"author", "user"};
  EXPECT_TRUE(c.HasRole("author"));
  EXPECT_TRUE(c.HasRole("user"));
  EXPECT_FALSE(c.HasRole("User"));
  EXPECT_FALSE(c.HasRole("auth"));
  EXPECT_FALSE(c.HasRole(""));
  c.Roles = std::vector<std::string>{"admin"};
  EXPECT_FALSE(c.HasRole("author"));  // the admin rule is the roles module's
}

}  // namespace
}  // namespace quillmoor
