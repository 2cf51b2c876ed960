/*
 * Maps file extensions to media types through one hash map held by Types. The constructor fills it
 * from the built-in table, and Parse lays the entries of a mime.types text over that, with Load
 * supplying the text from a file. Lookups by name go through Extension and then ByExtension, which
 * folds case just as Parse does when storing keys.
 */
#include "internal/platform/mime/types.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/platform/text.h"

namespace quillmoor::mime {
namespace {

// What every upload may be, whatever the system table says or lacks.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kBuiltIn = {{
    {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
}};

// Newline is absent because Parse splits on it first; "\r" is here so that CRLF files leave
// nothing stuck to the last word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view Extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  // "a.tar.gz" gives ".gz", and "conf.d/readme" gives nothing because its dot comes before the
  // slash.
  return name.substr(dot);
}

Types::Types() {
  for (const auto& [ext, type] : kBuiltIn) by_extension_.emplace(ext, type);
}

Types Types::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Types();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Types();
  return Parse(text.str());
}

Types Types::Parse(std::string_view text) {
  Types types;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string type;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      if (start == i) break;
      const std::string_view word = line.substr(start, i - start);
      if (type.empty()) {
        // Leaves the word loop only; parsing goes on with the next line.
        if (word.find('/') == std::string_view::npos) break;  // not a type line
        type = LowerAscii(word);
      } else {
        // Assignment replaces a built-in entry or one from an earlier line, so the last line
        // naming an extension wins.
        types.by_extension_[LowerAscii(word)] = type;
      }
    }
  }
  return types;
}

std::string_view Types::ByExtension(std::string_view extension) const {
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension.empty()) return {};
  auto it = by_extension_.find(LowerAscii(extension));
  // The view points into the map's string, so it must not outlive this Types object.
  return it == by_extension_.end() ? std::string_view{} : std::string_view(it->second);
}

std::string_view Types::ByName(std::string_view name) const {
  const std::string_view type = ByExtension(Extension(name));
  return type.empty() ? std::string_view("application/octet-stream") : type;
}

}  // namespace quillmoor::mime
