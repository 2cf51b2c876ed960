// The API handler object: one method per call of QuillmoorServer, declared from the method list
// (methods.h). Handlers convert between API messages and service records and call one service
// operation; the caller's level is checked before they run.
#pragma once

#include <set>
#include <string>

#include "google/api/httpbody.pb.h"
#include "internal/app/methods.h"
#include "internal/modules/formatter_utils/formatter.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/rpc/rpc_server.h"
#include "internal/services/file_service/file_service.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/users_service.h"
#include "main.pb.h"

namespace quillmoor::app {

namespace api = ::brindle::quillmoor_server;

// Full names of the methods that need no token: the public level of the access table
// (access_levels.h), which is first held against the service, so a gap in it fails start-up.
Result<std::set<std::string, std::less<>>> PublicMethods();

// The services the handlers call, built and held by main; they outlive the Server.
struct Services {
  // These are references, so each one must be bound when the struct is built, and none can be left
  // empty or pointed at another object later. Copying the struct copies the bindings; the services
  // themselves stay shared.
  users_service::UsersService& users;
  // Bound as const, so a handler can call only const operations here, while users, files,
  // scenarios and games are bound non-const and may be changed through this struct.
  const ui_service::UiService& ui;
  file_service::FileService& files;
  scenarios_service::ScenarioService& scenarios;
  game_service::GameService& games;
  // Tidies authored names and texts on their way into a story.
  const formatter_utils::IFormatter& formatter;
  // Makes the offered file name of an archive download.
  const string_tools::IStringTools& strings;
};

class Server {
 public:
  // The bundle is copied, so the Services object passed in may be a temporary, but the objects it
  // refers to must stay alive for as long as a handler can run. explicit keeps a Services from
  // turning into a Server by silent conversion.
  explicit Server(Services services) : services_(services) {}

  // Registers the handler of every method of the list, behind the check of its level.
  void Register(rpc::MethodTable::Builder& table);

#define QM_DECLARE_HANDLER(Name, Req, Rsp, level, lane, head) \
  Result<void> Name(const Context& ctx, const Req& req, Rsp& rsp);
  QM_METHODS(QM_DECLARE_HANDLER)
#undef QM_DECLARE_HANDLER

 private:
  // Held by value, but made of references: a Server can be copied, and the copy works on the same
  // services, yet it cannot be assigned to.
  Services services_;
};

}  // namespace quillmoor::app
