#include "internal/platform/rpc/grpc_log.h"

#include <grpc/support/log.h>

#include <chrono>
#include <string>

#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc {
namespace {

void Handle(gpr_log_func_args* args) {
  // The library's handler is a plain function, so its one throttle lives here, for the process.
  static log::Throttled lines("grpc", std::chrono::seconds(1));
  try {
    lines.Print(std::string(gpr_log_severity_string(args->severity)) + " " + (args->file ? args->file : "?") + ":" +
                std::to_string(args->line) + ": " + (args->message ? args->message : ""));
  } catch (...) {
    // No memory even for the line.
  }
}

}  // namespace

void RouteGrpcLog() { gpr_set_log_function(&Handle); }

}  // namespace quillmoor::rpc
