// Resource limits of the process itself.
#pragma once

#include <cstdint>

#include "internal/platform/errors.h"

namespace quillmoor {

// Raises the soft limit on open descriptors to the hard limit, which an unprivileged process may
// always do: the usual soft default of 1,024 would let a thousand idle clients lock everyone
// else out. The answer is the soft limit now in force.
Result<std::uint64_t> RaiseDescriptorLimit();

}  // namespace quillmoor
