/*
 * Builds the whole line in memory, date first, and hands it to write(2) directly, past the stdio
 * buffers.
 */
#include "internal/platform/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace quillmoor::log {

void Print(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so that concurrent lines do not interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    // write may accept part of the line; the loop then sends the remainder, and an error drops it.
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

void Fatal(std::string_view text) {
  Print(text);
  // No flush is needed before _Exit, because Print leaves nothing buffered.
  std::_Exit(1);
}

}  // namespace quillmoor::log
