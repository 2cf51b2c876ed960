// The optional .env file: NAME=VALUE lines read before anything else. A variable already set in
// the environment keeps its value. A missing or unreadable file is ignored silently.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmoor::dotenv {

// Parses the text of a .env file. Accepted lines: blank; "# comment"; [export ]NAME=VALUE where
// VALUE is bare (trailing " #comment" and surrounding blanks removed), 'single quoted' (taken
// literally) or "double quoted" (\n, \r, \t, \", \\ escapes; may span lines). Malformed lines are
// skipped.
std::map<std::string, std::string> Parse(std::string_view text);

// Reads path and sets every parsed variable that the environment does not have yet.
void Load(const std::string& path = ".env");

}  // namespace quillmoor::dotenv
