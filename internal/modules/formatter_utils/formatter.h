// Tidies authored names and texts on their way into a story.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::formatter_utils {

class IFormatter {
 public:
  virtual ~IFormatter() = default;
  // A single-line text trimmed, with a leading "--" made an em dash.
  virtual std::string FormatString(std::string_view text) const = 0;
  // A multi-line text: each line trimmed (leading "--" made an em dash), every non-empty line
  // after the first indented by four spaces, the first only when it is dialogue (begins with
  // an em dash); lines joined by "\n", no final line feed. Lines of any length are kept whole.
  virtual std::string FormatText(std::string_view text) const = 0;
};

// Stateless; one instance serves every thread.
class Formatter final : public IFormatter {
 public:
  std::string FormatString(std::string_view text) const override;
  std::string FormatText(std::string_view text) const override;
};

}  // namespace quillmoor::formatter_utils
