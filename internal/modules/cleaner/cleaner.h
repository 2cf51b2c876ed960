// Place codes as teams type them, and texts as teams see them.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::cleaner {

class ICleaner {
 public:
  virtual ~ICleaner() = default;
  // The normalised form under which codes are compared: one outer "(" "[" ... ")" "]" each
  // removed, lower-cased, trimmed, hyphens removed, Latin look-alikes made Cyrillic. Two codes
  // name the same place when their normalised forms are byte-equal.
  virtual std::string ClearCode(std::string_view code) const = 0;
  // The text without code markers "([...])" and trimmed; inner spaces stay as they are.
  virtual std::string ClearText(std::string_view text) const = 0;
};

// Stateless; its tables are fixed, so one instance serves every thread.
class Service final : public ICleaner {
 public:
  std::string ClearCode(std::string_view code) const override;
  std::string ClearText(std::string_view text) const override;
};

}  // namespace quillmoor::cleaner
