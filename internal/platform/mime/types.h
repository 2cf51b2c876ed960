// Media types by file extension: the system table (/etc/mime.types) over a built-in table of
// the types uploads may have. Built once at start-up, then only read (safe to share).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmoor::mime {

class Types {
 public:
  // The built-in table only.
  Types();
  // The built-in table with the entries of a mime.types file (lines "type ext ext ..."; "#"
  // starts a comment) laid over it. A missing or unreadable file leaves the built-in table.
  static Types Load(const std::string& path = "/etc/mime.types");
  // The same, from the file's text.
  static Types Parse(std::string_view text);

  // The type registered for extension (".png"; the dot is optional, case does not matter),
  // or empty when there is none.
  std::string_view ByExtension(std::string_view extension) const;
  // The type for the extension of a file name (after the last "." that follows the last "/"),
  // or "application/octet-stream" when there is none.
  std::string_view ByName(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> by_extension_;  // lower case, without the dot
};

// The extension of name: from the last "." after the last "/", dot included; empty if none.
std::string_view Extension(std::string_view name);

}  // namespace quillmoor::mime
