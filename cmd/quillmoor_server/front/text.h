// Small text helpers of the front: UTF-8 checks and quoting for error messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::front {

bool ValidUtf8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD, so that it can travel in JSON.
std::string ToValidUtf8(std::string_view s);
// s in double quotes, with quotes, backslashes, control characters and invalid UTF-8 escaped.
std::string Quote(std::string_view s);
// Standard or URL-safe Base64, padded (at most two "=") or not; nullopt when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace quillmoor::front
