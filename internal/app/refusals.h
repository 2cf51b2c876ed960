// The refusals of the handlers themselves: statuses with English texts, answered before any
// service is called.
#pragma once

#include "internal/platform/errors.h"

namespace quillmoor::app {

// The caller's roles do not reach the method's level.
inline const Error ErrPermissionDenied = Error::New("permission denied", Code::kPermissionDenied);
// AddGame and UpdateGame without start_at.
inline const Error ErrStartAtMissing = Error::New("startAt must not be nil", Code::kInvalidArgument);
// A start past either end of the system clock's nanosecond count (1677-09-21 .. 2262-04-11),
// which the game service takes: it would overflow in the conversion.
inline const Error ErrStartAtOutOfRange =
    Error::New("Время начала вне допустимого диапазона (1677-09-22 — 2262-04-11)", Code::kInvalidArgument);
// A place or question edit without the place or question: there is nothing to store.
inline const Error ErrPlaceMissing = Error::New("place must not be nil", Code::kInvalidArgument);
inline const Error ErrQuestionMissing = Error::New("question must not be nil", Code::kInvalidArgument);

}  // namespace quillmoor::app
