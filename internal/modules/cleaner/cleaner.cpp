#include "internal/modules/cleaner/cleaner.h"

#include <array>
#include <string_view>

#include "internal/modules/string_tools/utf8.h"

namespace quillmoor::cleaner {

namespace utf8 = string_tools::utf8;

namespace {

// Latin letters that look like Cyrillic ones, by lower-case Latin letter; empty: no twin.
constexpr std::array<std::string_view, 26> kLookAlike = [] {
  std::array<std::string_view, 26> t{};
  t['a' - 'a'] = "а";
  t['e' - 'a'] = "е";
  t['o' - 'a'] = "о";
  t['c' - 'a'] = "с";
  t['p' - 'a'] = "р";
  t['x' - 'a'] = "х";
  t['y' - 'a'] = "у";
  t['k' - 'a'] = "к";
  t['m' - 'a'] = "м";
  t['t' - 'a'] = "т";
  t['h' - 'a'] = "н";
  t['b' - 'a'] = "в";
  t['u' - 'a'] = "и";
  return t;
}();

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp == '-') return;
  if (cp >= 'a' && cp <= 'z' && !kLookAlike[cp - 'a'].empty()) {
    out.append(kLookAlike[cp - 'a']);
    return;
  }
  utf8::Append(out, cp);
}

// Length of the marker character at s[i]: an ASCII letter, digit or hyphen, or a Cyrillic
// letter А..я (U+0410..U+044F, so not Ё/ё); 0 when s[i] starts none.
std::size_t MarkerCharAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-') return 1;
  if (i + 1 >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i + 1]);
  if (b == 0xD0 && c >= 0x90 && c <= 0xBF) return 2;  // U+0410..U+043F
  if (b == 0xD1 && c >= 0x80 && c <= 0x8F) return 2;  // U+0440..U+044F
  return 0;
}

// End of the marker starting at s[p] (which holds "(["), or 0 when none starts there.
std::size_t MarkerEnd(std::string_view s, std::size_t p) {
  std::size_t q = p + 2;
  while (q < s.size()) {
    const std::size_t n = MarkerCharAt(s, q);
    if (n == 0) break;
    q += n;
  }
  if (q == p + 2 || q + 1 >= s.size() || s[q] != ']' || s[q + 1] != ')') return 0;
  return q + 2;
}

}  // namespace

std::string Service::ClearCode(std::string_view code) const {
  if (code.starts_with('(')) code.remove_prefix(1);
  if (code.starts_with('[')) code.remove_prefix(1);
  if (code.ends_with(')')) code.remove_suffix(1);
  if (code.ends_with(']')) code.remove_suffix(1);
  // Lower-casing maps white space to itself and nothing else to white space, so trimming
  // before lower-casing gives what trimming after it would.
  code = utf8::Trim(code);
  std::string out;
  out.reserve(code.size() * 2);
  for (std::size_t i = 0; i < code.size();) {
    const auto b = static_cast<unsigned char>(code[i]);
    if (b < 0x80) {
      AppendCodePoint(out, utf8::ToLower(b));
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(code, i);
    if (d.valid) {
      AppendCodePoint(out, utf8::ToLower(d.cp));
    } else {
      out.push_back(code[i]);
    }
    i += d.len;
  }
  return out;
}

std::string Service::ClearText(std::string_view text) const {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t p = text.find("(["); p != std::string_view::npos; p = text.find("([", p)) {
    const std::size_t end = MarkerEnd(text, p);
    if (end == 0) {
      ++p;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, p - copied));
    copied = end;
    p = end;
  }
  if (copied == 0) return std::string(utf8::Trim(text));
  out.append(text.substr(copied));
  return std::string(utf8::Trim(out));
}

}  // namespace quillmoor::cleaner
