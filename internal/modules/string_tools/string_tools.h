// Safe ASCII names for uploaded files and offered downloads.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::string_tools {

class IStringTools {
 public:
  virtual ~IStringTools() = default;
  // A name of ASCII lower-case letters, digits and single inner "_": Cyrillic is
  // transliterated, spaces become "_", everything else is dropped. May be empty.
  virtual std::string Transliterate(std::string_view text) const = 0;
};

// Stateless; its table is fixed, so one instance serves every thread.
class StringTools final : public IStringTools {
 public:
  std::string Transliterate(std::string_view text) const override;
};

}  // namespace quillmoor::string_tools
