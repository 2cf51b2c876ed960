// The first round trip to the database, shared by the server's start and the operator's
// commands: a database that takes the connection and never answers must not hold either for
// ever (the connect itself is bounded by connect_timeout, 10 s unless the connection string
// says).
#pragma once

#include <chrono>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"

namespace quillmoor {

inline constexpr auto kProbeTimeout = std::chrono::seconds(15);

// One trivial query within kProbeTimeout of now; its error when it fails.
Result<void> ProbeDatabase(const Context& ctx, pg::Pool& pool);

}  // namespace quillmoor
