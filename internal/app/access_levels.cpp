/*
 * Answers whether a caller may act at a level, and holds the access table against the service's
 * descriptor. CheckAccess takes the claims from the call's context and leaves the role test to
 * Passes, so both give the same verdict for the same claims. CheckAccessLevels needs no call at
 * all: it reads only the descriptor and the table, and stops at the first mismatch.
 */
#include "internal/app/access_levels.h"

#include <map>

#include "internal/app/refusals.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "internal/modules/roles/roles.h"

namespace quillmoor::app {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPublic:
      return "public";
    case Level::kSignedIn:
      return "signed in";
    case Level::kAdmin:
      return "admin";
    case Level::kAuthor:
      return "author";
    case Level::kOrganizer:
      return "organizer";
  }
  return "unknown";
}

std::set<std::string_view> MethodsAt(Level level) {
  std::set<std::string_view> names;
  for (const MethodAccess& m : kMethodAccess) {
    if (m.level == level) names.insert(m.method);
  }
  return names;
}

bool Passes(const JWTClaims* claims, Level level) {
  if (level == Level::kPublic) return true;
  // Comes after the public test, so a call without a token still passes kPublic; below this line
  // claims can be dereferenced.
  if (claims == nullptr) return false;
  switch (level) {
    case Level::kPublic:
    case Level::kSignedIn:
      return true;
    case Level::kAdmin:
      return roles::HasRole(*claims, roles::kAdmin);
    case Level::kAuthor:
      return roles::HasRole(*claims, roles::kAuthor);
    case Level::kOrganizer:
      return roles::HasRole(*claims, roles::kOrganizer) || roles::HasRole(*claims, roles::kAuthor);
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

Result<void> CheckAccess(const Context& ctx, Level level) {
  if (level == Level::kPublic) return {};
  const JWTClaims* claims = ClaimsFromContext(ctx);
  if (claims == nullptr) return Fail(ErrClaimsNotProvided);
  if (!Passes(claims, level)) return Fail(ErrPermissionDenied);
  return {};
}

Result<void> CheckAccessLevels(const google::protobuf::ServiceDescriptor* service,
                               std::span<const MethodAccess> table) {
  std::map<std::string_view, int> seen;
  for (const MethodAccess& m : table) {
    // The count is raised before it is tested: a name's first row gives 1, a second row gives 2
    // and fails.
    if (++seen[m.method] > 1) return Fail("access table: " + std::string(m.method) + " has two levels");
    if (service->FindMethodByName(std::string(m.method)) == nullptr) {
      return Fail("access table: service " + service->full_name() + " has no method " + std::string(m.method));
    }
  }
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string& name = service->method(i)->name();
    if (!seen.contains(name)) return Fail("access table: method " + name + " has no access level");
  }
  return {};
}

}  // namespace quillmoor::app
