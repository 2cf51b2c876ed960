/*
 * Cuts an overlong name at its end, so the number suffers first: a 14-byte prefix with 12 keeps
 * only the 1.
 */
#include "internal/platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace quillmoor {

void NameThisThread(std::string_view prefix, std::size_t n) {
  std::string name(prefix);
  name += std::to_string(n);
  name.resize(std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace quillmoor
