#include "internal/app/server.h"

#include "internal/app/access_levels.h"

namespace quillmoor::app {

// The level is checked here, after the request is read and before the handler runs, for gRPC,
// REST and MCP calls alike; a refusal leaves the answer empty.
#define QM_REGISTER_HANDLER(Name, Req, Rsp, level, lane, head)                     \
  table.Add<Req, Rsp>(                                                             \
      #Name,                                                                       \
      [this](const Context& c, const Req& q, Rsp& r) -> Result<void> {             \
        if (auto allowed = CheckAccess(c, Level::level); !allowed) return allowed; \
        return Name(c, q, r);                                                      \
      },                                                                           \
      rpc::MethodTable::Blocking::lane, rpc::MethodTable::Head::head);

void Server::Register(rpc::MethodTable::Builder& table) { QM_METHODS(QM_REGISTER_HANDLER) }

#undef QM_REGISTER_HANDLER

}  // namespace quillmoor::app
