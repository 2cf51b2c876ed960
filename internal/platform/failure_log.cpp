#include "internal/platform/failure_log.h"

#include <string>

namespace quillmoor {

FailureLog::FailureLog(log::Throttled::Clock::duration every)
    : database_("database failure", every),
      object_store_("object store failure", every),
      mail_("mail server failure", every) {}

bool FailureLog::Note(std::string_view call, const Error& err) noexcept {
  log::Throttled* line = nullptr;
  switch (DependencyOf(err)) {
    case Dependency::kNone:
      return false;
    case Dependency::kDatabase:
      line = &database_;
      break;
    case Dependency::kObjectStore:
      line = &object_store_;
      break;
    case Dependency::kMail:
      line = &mail_;
      break;
  }
  try {
    std::string detail(call);
    detail += ": ";
    // One line per failure, whatever a server put in its message.
    for (char c : err.Text()) detail += (c == '\n' || c == '\r') ? ' ' : c;
    line->Print(detail);
  } catch (...) {
    // No memory for the line: the failure goes unlogged.
  }
  return true;
}

FailureLog& ProcessFailures() {
  static FailureLog failures;
  return failures;
}

}  // namespace quillmoor
