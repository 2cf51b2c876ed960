// The standard process_* series that Prometheus clients export, read from /proc/self at every
// scrape: CPU seconds, resident and virtual memory, open and allowed descriptors, start time.
#pragma once

#include "internal/platform/metrics/metrics.h"

namespace quillmoor::metrics {

void AddProcessSeries(Registry& registry);

}  // namespace quillmoor::metrics
