// The one UTF-8 question the mail texts ask: how long is the well-formed sequence here.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmoor::smtp {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// bytes there are not one (overlong forms, surrogates, values above U+10FFFF, truncation).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace quillmoor::smtp
