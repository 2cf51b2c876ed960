// Quoting of names inside error texts: s in double quotes with escapes, so that a name with
// control characters, quotes or broken UTF-8 reads back unambiguously in a message.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::string_tools {

// s in double quotes. Printable code points (letters, marks, numbers, punctuation, symbols and
// the ASCII space) stay as they are; '"' and '\' become \" and \\; \a \b \f \n \r \t \v keep
// their short escapes; other bytes below 0x20, 0x7F and bytes that are not well-formed UTF-8
// become \xNN; other code points become \uNNNN or \UNNNNNNNN (lower-case hexadecimal). Only the
// first kExcerptBytes of s are quoted, "…" after the quote marking a cut (internal/platform/text.h).
// It needs ICU, hence lives here; QuoteBytes there is the looser rule the front's texts use.
std::string Quote(std::string_view s);

}  // namespace quillmoor::string_tools
