// Who may call which method: one table holding the access level of every method of
// QuillmoorServer. The interceptor's public-method set is derived from it, and every handler of a
// protected method starts with
//
//   if (auto allowed = CheckAccess(ctx, LevelOf("AddGame")); !allowed) return allowed;
//
// LevelOf runs at compile time, so a handler cannot name a method the table does not have, and
// no handler states its level a second time. CheckAccessLevels holds the table against the
// service at start-up: every method has exactly one level, and every name is a method.
#pragma once

#include <google/protobuf/descriptor.h>

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::app {

enum class Level {
  kPublic,     // no token is read
  kSignedIn,   // any valid token
  kAdmin,      // "admin"
  kAuthor,     // "author" (or "admin")
  kOrganizer,  // "organizer" or "author" (or "admin")
};

// "public", "signed in", "admin", "author", "organizer".
std::string_view LevelName(Level level);

struct MethodAccess {
  std::string_view method;  // the short name, as declared by the service
  Level level;
};

// In the service's declaration order.
inline constexpr MethodAccess kMethodAccess[] = {
    {"Ping", Level::kPublic},
    {"Echo", Level::kPublic},
    {"Signup", Level::kPublic},
    {"RefreshPassword", Level::kPublic},
    {"Login", Level::kPublic},
    {"Refresh", Level::kPublic},
    {"DeleteAccount", Level::kSignedIn},
    {"GetTerms", Level::kPublic},
    {"GetPrivacy", Level::kPublic},
    {"GetConsent", Level::kPublic},
    {"GetUsers", Level::kAdmin},
    {"GetUserById", Level::kAdmin},
    {"GetMe", Level::kSignedIn},
    {"AddUserRole", Level::kAdmin},
    {"DeleteUserRole", Level::kAdmin},
    {"GetPermissions", Level::kSignedIn},
    {"UploadFile", Level::kAuthor},
    {"DownloadFile", Level::kPublic},
    {"AddScenario", Level::kAuthor},
    {"GetMyScenarios", Level::kAuthor},
    {"GetScenariosCatalog", Level::kPublic},
    {"GetFullScenario", Level::kAuthor},
    {"GetScenario", Level::kPublic},
    {"UpdateScenario", Level::kAuthor},
    {"PublicScenario", Level::kAuthor},
    {"DraftScenario", Level::kAdmin},
    {"DeleteScenario", Level::kAuthor},
    {"AddScenarioPlace", Level::kAuthor},
    {"UpdateScenarioPlace", Level::kAuthor},
    {"DeleteScenarioPlace", Level::kAuthor},
    {"AddScenarioQuestion", Level::kAuthor},
    {"UpdateScenarioQuestion", Level::kAuthor},
    {"DeleteScenarioQuestion", Level::kAuthor},
    {"UpdateScenarioIntro", Level::kAuthor},
    {"DownloadScenarioArchive", Level::kAuthor},
    {"UploadScenarioArchive", Level::kAuthor},
    {"AddGame", Level::kOrganizer},
    {"GetGames", Level::kOrganizer},
    {"GetGame", Level::kOrganizer},
    {"GetGameAnswers", Level::kOrganizer},
    {"UpdateGame", Level::kOrganizer},
    {"StartGame", Level::kOrganizer},
    {"PauseGame", Level::kOrganizer},
    {"PlayGame", Level::kOrganizer},
    {"FinishGame", Level::kOrganizer},
    {"ResetGame", Level::kOrganizer},
    {"DeleteGame", Level::kOrganizer},
    {"AddTeam", Level::kOrganizer},
    {"UpdateTeam", Level::kOrganizer},
    {"DeleteTeam", Level::kOrganizer},
    {"GiveTeamApplications", Level::kOrganizer},
    {"GetTeamStory", Level::kPublic},
    {"AddTeamAction", Level::kPublic},
    // An author's tool: an organiser who is not an author may not take a move back.
    {"DeleteLastTeamAction", Level::kAuthor},
    {"GetTeamAnswers", Level::kPublic},
    {"SubmitTeamAnswers", Level::kPublic},
    {"SetTeamAnswerScore", Level::kOrganizer},
    {"CheckScenario", Level::kAuthor},
};

// The level of method; a name outside the table does not compile.
consteval Level LevelOf(std::string_view method) {
  for (const MethodAccess& m : kMethodAccess) {
    if (m.method == method) return m.level;
  }
  throw "LevelOf: the method is not in kMethodAccess";
}

// The short names of the methods at level, in table order.
std::set<std::string_view> MethodsAt(Level level);

// A protected handler reached without claims (the interceptor always adds them).
inline const Error ErrClaimsNotProvided = Error::New("claims is not provided", Code::kUnauthenticated);

// Whether claims pass level by the role test; nullptr (no token) passes only kPublic.
bool Passes(const JWTClaims* claims, Level level);

// Success when the caller passes level; ErrPermissionDenied when its roles fall short;
// ErrClaimsNotProvided when a protected level finds no claims in ctx.
Result<void> CheckAccess(const Context& ctx, Level level);

// Fails, naming the method, when a method of service has no level, a name of the table is no
// method of service, or a name appears twice.
Result<void> CheckAccessLevels(const google::protobuf::ServiceDescriptor* service,
                               std::span<const MethodAccess> table = kMethodAccess);

}  // namespace quillmoor::app
