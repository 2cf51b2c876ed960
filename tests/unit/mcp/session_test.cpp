/*
 * Checks the session ids by which processes with one secret recognise each other's sessions
 * without shared state. Issue turns a protocol version into an id of the form name.version.tag,
 * and Check verifies the tag and the issue time in the name before it gives back the version, or
 * nullopt. ExpiresAt and RevocationKey need only the id, not a codec. Tests about time hand Check
 * a moment of their own instead of waiting.
 */
#include "internal/platform/mcp/session.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::mcp {
namespace {

SessionCodec FromSecret(std::string_view secret) {
  auto codec = SessionCodec::FromSecret(secret);
  // EXPECT and not ASSERT, because ASSERT returns void and cannot stand in a function that returns
  // a value.
  EXPECT_TRUE(codec.has_value());
  return *codec;
}

TEST(SessionCodec, AnIssuedIdChecksBackToItsVersion) {
  SessionCodec codec = FromSecret("s3cret");
  for (std::string_view version : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    auto id = codec.Issue(version);
    ASSERT_TRUE(id.has_value());
    // Visible ASCII only, since the id travels as a header value: space is 0x20 and DEL is 0x7F,
    // and both bounds are left out.
    for (char c : *id) EXPECT_TRUE(c > 0x20 && c < 0x7F) << *id;
    EXPECT_EQ(codec.Check(*id), std::string(version));
  }
}

TEST(SessionCodec, TwoIdsOfOneVersionDiffer) {
  SessionCodec codec = FromSecret("s3cret");
  // Sessions are ended by a key computed from the id, so two equal ids would be ended together.
  EXPECT_NE(*codec.Issue("2025-06-18"), *codec.Issue("2025-06-18"));
}

TEST(SessionCodec, ProcessesWithTheSameSecretAgree) {
  auto id = FromSecret("shared").Issue("2025-06-18");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(FromSecret("shared").Check(*id), "2025-06-18");
  EXPECT_EQ(FromSecret("other").Check(*id), std::nullopt);
}

// The key derivation is HKDF-SHA256 (no salt) of the secret with the label as info; the tag an
// HMAC-SHA256 of "name|version". Pinned against an independent computation, so builds agree.
// The name's first 8 digits say it was issued at 0 s since 1970, so it is checked at that time.
TEST(SessionCodec, KeyDerivationIsPinned) {
  constexpr std::string_view kId =
      "00000000000000000000000000000000.2025-06-18.2b25b48fa1c1eca8be3194ba0f1b570516bc63d89234e5f5eda06514fed356ee";
  const std::chrono::system_clock::time_point issued{};
  EXPECT_EQ(FromSecret("integration-secret").Check(kId, issued + std::chrono::hours(1)), "2025-06-18");
  EXPECT_EQ(SessionCodec::ExpiresAt(kId), issued + kSessionLifetime);
  // SHA-256 of the id, as `printf %s ID | sha256sum` prints it.
  EXPECT_EQ(SessionCodec::RevocationKey(kId), "30cb5bf86de6bb3cc62ad13341699f582fff5e2ba1981884fa0fafdc9a804a6a");
}

// A session lives kSessionLifetime from its issue; an issue time far ahead of this process's
// clock is no other process's.
TEST(SessionCodec, AnIdLivesItsLifetime) {
  SessionCodec codec = FromSecret("s3cret");
  const auto now = std::chrono::system_clock::now();
  std::string id = *codec.Issue("2025-06-18");
  const auto expires = SessionCodec::ExpiresAt(id);
  // The slack covers the time between reading now and issuing, and an issue time kept in whole
  // seconds.
  EXPECT_LE(expires, now + kSessionLifetime + std::chrono::seconds(2));
  EXPECT_GE(expires, now + kSessionLifetime - std::chrono::seconds(2));
  // The end is exclusive: one second before expires passes, expires itself does not. Since expires
  // - kSessionLifetime is the issue time, the last two cases lie around the earliest moment
  // allowed, the issue time less the clock skew. With an issue at 1000 and a skew of 60, 941 would
  // pass and 939 would not.
  const struct {
    std::chrono::system_clock::time_point at;
    bool valid;
  } cases[] = {{expires - std::chrono::seconds(1), true},
               {expires, false},
               {expires + std::chrono::hours(100), false},
               {expires - kSessionLifetime - kSessionClockSkew + std::chrono::seconds(1), true},
               {expires - kSessionLifetime - kSessionClockSkew - std::chrono::seconds(1), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(codec.Check(id, c.at).has_value(), c.valid) << (c.at - expires).count();
  }
}

TEST(SessionCodec, AnEmptySecretMakesAKeyOfThisProcessAlone) {
  SessionCodec a = FromSecret("");
  SessionCodec b = FromSecret("");
  auto id = a.Issue("2025-03-26");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(a.Check(*id), "2025-03-26");
  EXPECT_EQ(b.Check(*id), std::nullopt);
}

TEST(SessionCodec, AChangedOrMalformedIdIsRefused) {
  SessionCodec codec = FromSecret("s3cret");
  std::string id = *codec.Issue("2025-06-18");
  // Alters one character at a time in name, version and tag: a '0' becomes '1' and anything else
  // '0', so the text differs from the original on each pass.
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '.') continue;
    std::string changed = id;
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_EQ(codec.Check(changed), std::nullopt) << changed;
  }
  // Gives 2025-03-26, a version that is itself valid, under the tag made for 2025-06-18. Were it
  // accepted, a client could move its session to another version.
  std::string other_version = id;
  other_version.replace(id.find("06-18"), 5, "03-26");
  const std::string cases[] = {"",
                               "garbage",
                               "..",
                               id + ".",
                               "." + id,
                               id.substr(0, id.size() - 1),
                               id + "0",
                               other_version,
                               std::string(id).replace(0, 1, "A"),
                               std::string(10000, 'a')};
  for (const std::string& c : cases) EXPECT_EQ(codec.Check(c), std::nullopt) << c;
}

// A dot separates the parts of an id, and a bar separates name and version in the text that is
// tagged, so a version holding either would make an id ambiguous.
TEST(SessionCodec, OnlyVersionShapedTextsAreIssued) {
  SessionCodec codec = FromSecret("s3cret");
  EXPECT_FALSE(codec.Issue("").has_value());
  EXPECT_FALSE(codec.Issue("2025.06.18").has_value());
  EXPECT_FALSE(codec.Issue("x|y").has_value());
}

}  // namespace
}  // namespace quillmoor::mcp
