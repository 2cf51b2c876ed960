// The log line of a call that failed on the database, the object store or the mail server: one
// dated line that names the call and the error, at most one a second for each of the three, so
// that an outage under load gives a few lines a second and not one per call. A line says how
// many such failures it stands for since the one before.
//
//   database failure: rest GetGame: failed to connect: ... Connection refused (and 412 more since the last such line)
//
// The errors of those clients carry their Dependency (errors.h) and no secret: a driver's or a
// server's message, never a password, a token or a letter's text.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/errors.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor {

class FailureLog {
 public:
  explicit FailureLog(log::Throttled::Clock::duration every = std::chrono::seconds(1));

  // Logs the failure when err came from a dependency; call names it ("grpc GetGame"). True when
  // err came from one, whether or not its line was written now.
  bool Note(std::string_view call, const Error& err) noexcept;

 private:
  log::Throttled database_;
  log::Throttled object_store_;
  log::Throttled mail_;
};

// The process's log of failed dependencies, shared by every call boundary.
FailureLog& ProcessFailures();

}  // namespace quillmoor
