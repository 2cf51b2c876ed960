/*
 * Normalises authored text by trimming each line and turning a leading double hyphen into an em
 * dash. Both public methods build a fresh string and hand each line to AppendTidy; FormatText adds
 * the line splitting, indentation and joining around it.
 */
#include "internal/modules/formatter_utils/formatter.h"

#include "internal/modules/string_tools/utf8.h"

namespace quillmoor::formatter_utils {

namespace {

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kIndent = "    ";

// Appends the trimmed line with its leading "--" (if any) made an em dash.
void AppendTidy(std::string& out, std::string_view line) {
  line = string_tools::utf8::Trim(line);
  if (line.starts_with("--")) {
    out.append(kEmDash);
    line.remove_prefix(2);
  }
  out.append(line);
}

}  // namespace

std::string Formatter::FormatString(std::string_view text) const {
  std::string out;
  // An em dash takes three UTF-8 bytes in place of two hyphens, so one spare byte is enough.
  out.reserve(text.size() + 1);
  AppendTidy(out, text);
  return out;
}

std::string Formatter::FormatText(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  std::size_t i = 0;
  for (std::size_t begin = 0; begin < text.size(); ++i) {
    std::size_t end = text.find('\n', begin);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    begin = next;
    line = string_tools::utf8::Trim(line);
    // The dash is tested before AppendTidy converts it, hence both spellings; "-- Hi\nyes" gives "
    // — Hi\n    yes".
    if (i == 0) {
      if (line.starts_with("--") || line.starts_with(kEmDash)) out.append(kIndent);
    } else {
      out.push_back('\n');
      if (!line.empty()) out.append(kIndent);
    }
    AppendTidy(out, line);
  }
  return out;
}

}  // namespace quillmoor::formatter_utils
