// Small text helpers of the front: quoting for error messages and Base64 of bytes fields. The
// byte-level helpers they build on (UTF-8, hex, case folding) are internal/platform/text.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::front {

// s in double quotes, with quotes, backslashes, control characters and invalid UTF-8 escaped;
// only its first kExcerptBytes, "…" after the quote marking a cut.
std::string Quote(std::string_view s);
// Standard or URL-safe Base64, padded (at most two "=") or not; nullopt when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace quillmoor::front
