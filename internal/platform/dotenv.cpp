/*
 * Reads NAME=VALUE text into a map and copies that into the environment. Parse walks the text by
 * one shared offset, pos: next_line moves it a line at a time, and a double-quoted value moves it
 * past the line where its quote closes. Load reads the whole file first, then sets the parsed
 * entries one by one.
 */
#include "internal/platform/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmoor::dotenv {
namespace {

// '\r' counts as a blank, so CRLF line ends leave no stray character on a bare value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> Parse(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string_view line;
  while (next_line(line)) {
    std::string_view s = TrimBlanks(line);
    if (s.empty() || s.front() == '#') continue;
    if (s.starts_with("export ")) s = TrimBlanks(s.substr(7));
    std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(s.substr(0, eq));
    if (!ValidName(name)) continue;
    std::string_view rest = TrimBlanks(s.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
      std::size_t close = rest.find('\'', 1);
      if (close == std::string_view::npos) continue;
      value.assign(rest.substr(1, close - 1));
    } else if (!rest.empty() && rest.front() == '"') {
      // A double-quoted value may continue over the following lines up to its closing quote.
      std::string_view body = text.substr(static_cast<std::size_t>(rest.data() + 1 - text.data()));
      // body reaches to the end of the text, not of the line, so i can run over newlines.
      bool closed = false;
      std::size_t i = 0;
      for (; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\\' && i + 1 < body.size()) {
          char e = body[++i];
          switch (e) {
            case 'n':
              value.push_back('\n');
              break;
            case 'r':
              value.push_back('\r');
              break;
            case 't':
              value.push_back('\t');
              break;
            default:
              value.push_back(e);
              break;
          }
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      // pos has only passed the opening line, so after an unclosed quote parsing goes on with the
      // line below it.
      if (!closed) continue;
      // Text after the closing quote on its line is dropped. For A="b", a newline, then C=1: body
      // starts at 3 and i is 1, so after is 5, the newline, and pos becomes 6, the C.
      std::size_t after = static_cast<std::size_t>(body.data() - text.data()) + i + 1;
      std::size_t end = text.find('\n', after);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      // A # needs a blank before it to start a comment: a#b # c has its " #" at 3 and gives a#b.
      std::size_t hash = rest.find(" #");
      if (hash == std::string_view::npos) hash = rest.find("\t#");
      value.assign(TrimBlanks(rest.substr(0, hash)));
    }
    // A name given twice keeps its last value.
    out[std::string(name)] = std::move(value);
  }
  return out;
}

void Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  for (const auto& [name, value] : Parse(buf.str())) {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace quillmoor::dotenv
