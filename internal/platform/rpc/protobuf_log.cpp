#include "internal/platform/rpc/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <chrono>
#include <string>

#include "internal/platform/log.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc {
namespace {

namespace pb = google::protobuf;

const char* LevelName(pb::LogLevel level) {
  switch (level) {
    case pb::LOGLEVEL_INFO:
      return "INFO";
    case pb::LOGLEVEL_WARNING:
      return "WARNING";
    case pb::LOGLEVEL_ERROR:
      return "ERROR";
    case pb::LOGLEVEL_FATAL:
      return "FATAL";
  }
  return "?";
}

void Handle(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  // The library's handler is a plain function, so its one throttle lives here, for the process.
  static log::Throttled lines("protobuf", std::chrono::seconds(1));
  std::string text;
  try {
    text =
        std::string(LevelName(level)) + " " + (filename ? filename : "?") + ":" + std::to_string(line) + ": " + message;
  } catch (...) {
    return;  // no memory even for the line
  }
  // A fatal line comes right before the library ends the process: it is never left out.
  if (level == pb::LOGLEVEL_FATAL) return log::Print("protobuf: " + text);
  lines.Print(text);
}

}  // namespace

void RouteProtobufLog() { pb::SetLogHandler(&Handle); }

}  // namespace quillmoor::rpc
