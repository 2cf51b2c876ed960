// How handlers that forward to a service answer: a service error becomes an OK answer whose only
// field is `error` (the call's status stays OK; the call boundary still sees the error, to log a
// failed dependency and count the answer apart); success leaves the answer as the handler built it.
#pragma once

#include "internal/platform/errors.h"
#include "internal/platform/rpc/method_table.h"

namespace quillmoor::app {

// Writes err's text into the answer, which stays otherwise empty.
template <typename Rsp>
Result<void> AnswerError(const Error& err, Rsp& rsp) {
  rsp.Clear();
  rsp.set_error(err.Text());
  return Fail(rpc::Answered(err));
}

// An operation with nothing to hand back.
template <typename Rsp>
Result<void> Answer(const Result<void>& done, Rsp& rsp) {
  return done ? Result<void>{} : AnswerError(done.error(), rsp);
}

// An operation whose value fill writes into the answer.
template <typename T, typename Rsp, typename Fill>
Result<void> Answer(Result<T>&& got, Rsp& rsp, Fill&& fill) {
  if (!got) return AnswerError(got.error(), rsp);
  fill(*got);
  return {};
}

}  // namespace quillmoor::app
