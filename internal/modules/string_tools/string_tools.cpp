#include "internal/modules/string_tools/string_tools.h"

#include <array>
#include <string_view>

#include "internal/modules/string_tools/utf8.h"

namespace quillmoor::string_tools {

namespace {

// Latin spelling of the lower-case Cyrillic letters а..я (U+0430..U+044F); ё is apart.
constexpr std::array<std::string_view, 32> kCyrillic = {"a",  "b",  "v",  "g",   "d", "e", "zh", "z", "i",  "y", "k",
                                                        "l",  "m",  "n",  "o",   "p", "r", "s",  "t", "u",  "f", "h",
                                                        "ts", "ch", "sh", "sch", "",  "y", "",   "e", "yu", "ya"};

bool IsKept(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

}  // namespace

std::string StringTools::Transliterate(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  // Every "_" (typed or from a space) is held back until a letter or digit follows it, which
  // collapses runs and drops it at both ends in the same pass.
  bool pending_underscore = false;
  auto put = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (pending_underscore && !out.empty()) out.push_back('_');
    pending_underscore = false;
    out.append(piece);
  };
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::Decode(text, i);
    i += d.len;
    if (!d.valid) continue;
    const char32_t cp = utf8::ToLower(d.cp);
    if (cp == ' ' || cp == '_') {
      pending_underscore = true;
    } else if (cp >= 0x0430 && cp <= 0x044F) {
      put(kCyrillic[cp - 0x0430]);
    } else if (cp == 0x0451) {  // ё
      put("yo");
    } else if (IsKept(cp)) {
      const char c = static_cast<char>(cp);
      put(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace quillmoor::string_tools
