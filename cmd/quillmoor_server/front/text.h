// Quoting for the front's error messages. The byte-level helpers (UTF-8, hex, Base64, case
// folding) are internal/platform/text.h.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::front {

// s in double quotes, with quotes, backslashes, control characters and invalid UTF-8 escaped;
// only its first kExcerptBytes, "…" after the quote marking a cut.
std::string Quote(std::string_view s);

}  // namespace quillmoor::front
