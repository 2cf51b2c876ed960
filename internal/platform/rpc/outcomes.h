// The step that sees how every call of the table ended, whichever way it came (a gRPC client, or
// a REST request through the front): the one place that learns each call's Result, service
// errors answered in the answer included (method_table.h, Answered).
//
//   failure on a dependency (errors.h, DependencyOf) ─► one throttled log line (FailureLog)
//   answered in the answer ─► Method::RecordServiceError of its transport and method
//
// Put it first among the steps, so that it also sees what the later ones answer.
#pragma once

#include "internal/platform/failure_log.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/rpc/method_table.h"

namespace quillmoor::rpc {

// metrics may be null (nothing is counted); both must outlive the step.
Step WatchOutcomes(const metrics::Registry* metrics, FailureLog& failures);

}  // namespace quillmoor::rpc
