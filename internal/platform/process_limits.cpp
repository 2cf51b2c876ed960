/*
 * Lifts the process's soft descriptor limit to the hard one when they differ; a failed system call
 * comes back as an error with its errno text.
 */
#include "internal/platform/process_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillmoor {

Result<std::uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(std::string("setrlimit: ") + std::strerror(errno));
    // Taken over only after setrlimit succeeded.
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quillmoor
