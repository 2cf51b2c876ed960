/*
 * Counts characters up to a bound and builds the refusals for texts that are too long.
 */
#include "internal/modules/limits/limits.h"

#include "internal/platform/text.h"

namespace quillmoor::limits {

std::size_t CountChars(std::string_view text, std::size_t stop) {
  std::size_t n = 0;
  // i moves by a whole decoded character before n grows, so n counts characters, not bytes; "abcd"
  // with stop 3 gives 3.
  for (std::size_t i = 0; i < text.size() && n < stop; ++n) i += DecodeUtf8(text, i).len;
  return n;
}

Result<void> CheckChars(std::string_view text, std::size_t max, const Error& tooLong) {
  if (FitsChars(text, max)) return {};
  return Fail(tooLong);
}

std::string TooLongText(std::string_view what, std::size_t chars) {
  return std::string(what) + " длиннее " + std::to_string(chars) + " символов";
}

Error TooLong(std::string_view what, std::size_t chars) {
  return Error::New(TooLongText(what, chars), Code::kInvalidArgument);
}

}  // namespace quillmoor::limits
