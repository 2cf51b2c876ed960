// Log lines on standard error, each prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS "). Only start-up, fatal conditions and a few named failures are logged.
#pragma once

#include <string_view>

namespace quillmoor::log {

// Writes one line; a line break is added unless the text already ends with one.
void Print(std::string_view text);
// Writes the line and ends the process at once with exit status 1, cleaning nothing up.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace quillmoor::log
