// Who may call which method: the access level of every method of QuillmoorServer, taken from the
// method list (methods.h). The interceptor's public-method set is derived from it, and the
// registration (server.cpp) checks a method's level before its handler runs, so no handler states
// it. CheckAccessLevels holds the table against the service at start-up: every method has exactly
// one level, and every name is a method.
#pragma once

#include <google/protobuf/descriptor.h>

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/app/methods.h"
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
#define QM_METHOD_ACCESS(Name, Req, Rsp, level, lane, head) {#Name, Level::level},
inline constexpr MethodAccess kMethodAccess[] = {QM_METHODS(QM_METHOD_ACCESS)};
#undef QM_METHOD_ACCESS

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
