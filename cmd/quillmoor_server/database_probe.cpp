/*
 * Sends one constant query and reads its column back, so success means a whole round trip with a
 * row that decodes as text.
 */
#include "cmd/quillmoor_server/database_probe.h"

#include <string>

namespace quillmoor {

Result<void> ProbeDatabase(const Context& ctx, pg::Pool& pool) {
  Context probe_ctx = ctx.WithTimeout(kProbeTimeout);
  Result<pg::Row> probe = pool.QueryRow(probe_ctx, pg::Sql("select 'Hello, world!'"));
  if (!probe) return Fail(probe.error());
  if (auto text = probe->Get<std::string>(0); !text) return Fail(text.error());
  return {};
}

}  // namespace quillmoor
