/*
 * Registers process-wide values with a Registry as callbacks that ask the kernel anew each time
 * WriteText runs. The start time is the exception: it is computed once, at registration. A file or
 * field that cannot be read counts as 0 and does not fail the scrape.
 */
#include "internal/platform/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quillmoor::metrics {
namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces and parentheses):
// [0] is the state, field N of proc(5) is [N - 3].
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end finds the parenthesis that closes the name: "7 (a) b) S 1" leaves "S
  // 1".
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

double StatField(int n) {
  std::vector<std::string> fields = StatFields();
  // n is the proc(5) field number, so 22 becomes index 19. An n below 3 wraps to a huge index and
  // yields 0.
  std::size_t at = static_cast<std::size_t>(n - 3);
  return at < fields.size() ? std::strtod(fields[at].c_str(), nullptr) : 0;
}

double Ticks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The boot time in seconds since the epoch, from /proc/stat's btime line.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Drops the rest of the line, so that the next word read is again the first of a line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double OpenDescriptors() {
  std::error_code ec;
  double n = 0;
  // The error_code forms do not throw; an error ends the loop with the count so far. The
  // descriptor the iteration itself holds open is counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

void AddProcessSeries(Registry& registry) {
  // proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  const double started = BootTime() + StatField(22) / Ticks();
  registry.AddCounter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "", [] {
    // One read supplies both times, so they belong to the same moment. Fields 14 and 15 sit at
    // indexes 11 and 12, hence the need for 13 entries.
    std::vector<std::string> f = StatFields();
    if (f.size() < 13) return 0.0;
    return (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / Ticks();
  });
  // The kernel gives this field in pages, so it is multiplied by the page size.
  registry.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.", "",
                    [] { return StatField(24) * static_cast<double>(::sysconf(_SC_PAGESIZE)); });
  registry.AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", "", [] { return StatField(23); });
  registry.AddGauge("process_open_fds", "Number of open file descriptors.", "", [] { return OpenDescriptors(); });
  registry.AddGauge("process_max_fds", "Maximum number of open file descriptors.", "", [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0.0;
    return static_cast<double>(limit.rlim_cur);
  });
  // Field 22 counts clock ticks since boot: at 100 ticks a second, 250000 means 2500 s after the
  // boot time.
  registry.AddGauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "",
                    [started] { return started; });
}

}  // namespace quillmoor::metrics
