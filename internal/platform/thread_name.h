// Names the calling thread "<prefix><n>" (at most 15 bytes, the kernel's limit), so that
// top -H, perf and gdb tell the server's threads apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmoor {

void NameThisThread(std::string_view prefix, std::size_t n);

}  // namespace quillmoor
