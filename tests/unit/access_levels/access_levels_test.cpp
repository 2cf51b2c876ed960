// Who passes which level: every role against every level, the refusals CheckAccess answers, and
// the start-up check that holds the table against the service.
#include "internal/app/access_levels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/app/refusals.h"
#include "internal/app/server.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "proto/service.h"

namespace quillmoor::app {
namespace {

using ::testing::HasSubstr;

// The user id is fixed because the tests here vary the roles alone.
JWTClaims Holding(std::vector<std::string> roles) {
  JWTClaims c;
  c.UserID = 7;
  c.Roles = std::move(roles);
  return c;
}

// The order matches the columns of Case::passes below, which are read by the same index. A level
// added here needs a column in each row.
constexpr Level kLevels[] = {Level::kPublic, Level::kSignedIn, Level::kAdmin, Level::kAuthor, Level::kOrganizer};

// A handler's view: the context the interceptor hands on, with or without claims.
Context WithClaims(std::optional<JWTClaims> claims) {
  Context ctx;
  return claims ? ctx.WithValue(std::string(kClaimsKey), std::move(*claims)) : ctx;
}

// Puts each pair of holder and level to both Passes and CheckAccess, which must agree. A refusal
// depends on the claims: without them the caller is unauthenticated, while claims that lack the
// needed role give permission denied.
TEST(AccessLevels, EveryRoleAgainstEveryLevel) {
  struct Case {
    std::string holder;
    std::optional<std::vector<std::string>> roles;  // nullopt: no claims at all
    // public, signed in, admin, author, organizer
    std::vector<bool> passes;
  };
  // Author includes organizer, and admin includes all five levels. Claims with an empty role list
  // still count as signed in, and so do role names in the wrong case, which add nothing further.
  const Case cases[] = {
      {"no token", std::nullopt, {true, false, false, false, false}},
      {"no roles", std::vector<std::string>{}, {true, true, false, false, false}},
      {"user", std::vector<std::string>{"user"}, {true, true, false, false, false}},
      {"organizer", std::vector<std::string>{"organizer"}, {true, true, false, false, true}},
      {"author", std::vector<std::string>{"author"}, {true, true, false, true, true}},
      {"admin", std::vector<std::string>{"admin"}, {true, true, true, true, true}},
      {"user and organizer", std::vector<std::string>{"user", "organizer"}, {true, true, false, false, true}},
      {"Admin (case differs)", std::vector<std::string>{"Admin", "AUTHOR"}, {true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    std::optional<JWTClaims> claims;
    if (c.roles) claims = Holding(*c.roles);
    // WithClaims takes its argument by value and moves from that copy, so claims can still be
    // handed to Passes below.
    const Context ctx = WithClaims(claims);
    for (std::size_t i = 0; i < std::size(kLevels); ++i) {
      SCOPED_TRACE(c.holder + " at " + std::string(LevelName(kLevels[i])));
      // A null pointer stands for a caller without a token; such a caller passes the public level
      // and no other.
      EXPECT_EQ(Passes(claims ? &*claims : nullptr, kLevels[i]), c.passes[i]);
      Result<void> checked = CheckAccess(ctx, kLevels[i]);
      if (c.passes[i]) {
        EXPECT_TRUE(checked.has_value()) << checked.error().Text();
      } else if (!claims) {
        // ASSERT leaves the test here, so error() is not read from a result that succeeded.
        ASSERT_FALSE(checked.has_value());
        EXPECT_TRUE(Is(checked.error(), ErrClaimsNotProvided));
        EXPECT_EQ(checked.error().GetCode(), Code::kUnauthenticated);
        EXPECT_EQ(checked.error().Text(), "claims is not provided");
      } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_TRUE(Is(checked.error(), ErrPermissionDenied));
        EXPECT_EQ(checked.error().GetCode(), Code::kPermissionDenied);
        EXPECT_EQ(checked.error().Text(), "permission denied");
      }
    }
  }
}

// Takes methods from both sides of a border between levels: an organizer may call StartGame but
// not DeleteLastTeamAction, and an author may call GiveTeamApplications but not DraftScenario.
TEST(AccessLevels, MethodsThatTellTheLevelsApart) {
  // Looked up at compile time: a misspelt method would not build.
  static_assert(LevelOf("DeleteLastTeamAction") == Level::kAuthor);
  static_assert(LevelOf("StartGame") == Level::kOrganizer);
  static_assert(LevelOf("DraftScenario") == Level::kAdmin);
  static_assert(LevelOf("DeleteAccount") == Level::kSignedIn);
  static_assert(LevelOf("AddTeamAction") == Level::kPublic);

  const JWTClaims organizer = Holding({"organizer"});
  EXPECT_TRUE(Passes(&organizer, LevelOf("StartGame")));
  EXPECT_FALSE(Passes(&organizer, LevelOf("DeleteLastTeamAction")));
  const JWTClaims author = Holding({"author"});
  EXPECT_TRUE(Passes(&author, LevelOf("GiveTeamApplications")));
  EXPECT_FALSE(Passes(&author, LevelOf("DraftScenario")));
  // A plain user gets the signed-in methods about themselves, but is refused the ones that read
  // other users.
  const JWTClaims user = Holding({"user"});
  EXPECT_TRUE(Passes(&user, LevelOf("GetMe")));
  EXPECT_TRUE(Passes(&user, LevelOf("GetPermissions")));
  EXPECT_FALSE(Passes(&user, LevelOf("GetUsers")));
  EXPECT_FALSE(Passes(&user, LevelOf("GetUserById")));
  // Only "admin" reaches every method.
  const JWTClaims admin = Holding({"admin"});
  for (const MethodAccess& m : kMethodAccess) EXPECT_TRUE(Passes(&admin, m.level)) << m.method;
}

// The real table has to pass first. Then three altered copies, each with one mistake, must be
// refused with a message that names the method concerned.
TEST(AccessLevels, EveryMethodOfTheServiceHasOneLevel) {
  const auto* service = contract::QuillmoorServerService();
  Result<void> ok = CheckAccessLevels(service);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();

  std::vector<MethodAccess> missing(std::begin(kMethodAccess), std::end(kMethodAccess));
  std::erase_if(missing, [](const MethodAccess& m) { return m.method == "GetGame"; });
  // Starts from the copy without GetGame and puts that method back, so the misspelt GetGamez is
  // the one mistake left in this table.
  std::vector<MethodAccess> unknown = missing;
  unknown.push_back({"GetGame", Level::kOrganizer});
  unknown.push_back({"GetGamez", Level::kOrganizer});
  std::vector<MethodAccess> twice(std::begin(kMethodAccess), std::end(kMethodAccess));
  // GetMe is already in the table, so this second row alone makes the duplicate.
  twice.push_back({"GetMe", Level::kPublic});
  struct Case {
    std::string name;
    std::vector<MethodAccess> table;
    std::string want;
  };
  const Case cases[] = {
      {"a method without a level", missing, "method GetGame has no access level"},
      {"a name the service does not have", unknown, "has no method GetGamez"},
      {"a method with two levels", twice, "GetMe has two levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked = CheckAccessLevels(service, c.table);
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error().Text(), HasSubstr(c.want));
  }
}

// Compares the whole set, so a method that becomes public, or stops being public, fails here until
// the list below is changed as well.
TEST(AccessLevels, ThePublicMethodsAreThePublicLevel) {
  auto got = PublicMethods();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::set<std::string, std::less<>> want;
  for (std::string_view m : {"Ping", "Echo", "Signup", "RefreshPassword", "Login", "Refresh", "DownloadFile",
                             "GetScenario", "GetScenariosCatalog", "GetTeamStory", "AddTeamAction", "GetTeamAnswers",
                             "SubmitTeamAnswers", "GetTerms", "GetPrivacy", "GetConsent"}) {
    // The names are full gRPC paths, "/package.Service/Method", so "Ping" becomes
    // "/brindle.quillmoor_server.QuillmoorServer/Ping".
    want.insert("/brindle.quillmoor_server.QuillmoorServer/" + std::string(m));
  }
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace quillmoor::app
