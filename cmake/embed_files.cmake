# Writes a C++ source that builds FILES into the binary with the assembler's .incbin, and a
# header declaring the lookup functions. Run with cmake -P (see quillmoor_embed).
set(decls "")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
  file(RELATIVE_PATH rel ${BASE} ${path})
  set(sym "quillmoor_embed_${NAMESPACE}_${i}")
  string(REPLACE "::" "_" sym "${sym}")
  string(APPEND decls
    "__asm__(\".section .rodata\\n.global ${sym}_begin\\n.balign 16\\n${sym}_begin:\\n.incbin \\\"${path}\\\"\\n.global ${sym}_end\\n${sym}_end:\\n.byte 0\\n.previous\\n\");\n"
    "extern \"C\" const char ${sym}_begin[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND table
    "      {\"${rel}\", std::string_view(${sym}_begin, static_cast<std::size_t>(${sym}_end - ${sym}_begin))},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE ${OUT_H}.tmp
"// Generated at build time: files built into the binary.
#pragma once
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ${NAMESPACE} {
// Every embedded file as (name relative to its base folder, bytes), in build order.
const std::vector<std::pair<std::string_view, std::string_view>>& All();
// The bytes of the file with this relative name, if embedded.
std::optional<std::string_view> Find(std::string_view name);
}  // namespace ${NAMESPACE}
")
get_filename_component(header_name ${OUT_H} NAME)
file(WRITE ${OUT_CPP}.tmp
"// Generated at build time.
#include \"embedded/${header_name}\"
#include <cstddef>

${decls}
namespace ${NAMESPACE} {
const std::vector<std::pair<std::string_view, std::string_view>>& All() {
  static const std::vector<std::pair<std::string_view, std::string_view>> files = {
${table}  };
  return files;
}
std::optional<std::string_view> Find(std::string_view name) {
  for (const auto& [n, bytes] : All()) {
    if (n == name) return bytes;
  }
  return std::nullopt;
}
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT_H}.tmp ${OUT_H} ONLY_IF_DIFFERENT)
file(COPY_FILE ${OUT_CPP}.tmp ${OUT_CPP} ONLY_IF_DIFFERENT)
