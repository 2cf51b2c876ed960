// RFC 2047 encoded words for header texts (the display name of the sender, the subject).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor::smtp {

// The longest encoded word: "=?utf-8?q?" + 63 encoded characters + "?=".
inline constexpr std::size_t kMaxEncodedWord = 75;

// A text of printable ASCII and tabs only is returned as it is. Any other text becomes
// "Q"-encoded words of charset utf-8, each at most kMaxEncodedWord characters long, joined by
// single spaces; a UTF-8 character is never split between two words (a byte that is not part
// of a well-formed character is a unit of its own).
std::string EncodeHeaderText(std::string_view text);

}  // namespace quillmoor::smtp
