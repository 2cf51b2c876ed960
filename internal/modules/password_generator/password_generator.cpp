#include "internal/modules/password_generator/password_generator.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmoor::password_generator {
namespace {

// 248 = 4 × 62: a byte below it maps evenly onto the alphabet; the 8 bytes above are redrawn.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabet.size();

}  // namespace

Result<void> SystemRandomSource::Fill(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> PasswordGenerator::Generate() {
  std::string password;
  password.reserve(length_);
  // About 3% of bytes are redrawn, so a little headroom usually means a single draw.
  std::vector<unsigned char> bytes(length_ + length_ / 4 + 4);
  while (password.size() < length_) {
    if (auto filled = source_->Fill(bytes); !filled) return Fail(filled.error());
    for (unsigned char b : bytes) {
      if (b >= kAcceptBelow) continue;
      password += kAlphabet[b % kAlphabet.size()];
      if (password.size() == length_) break;
    }
  }
  return password;
}

}  // namespace quillmoor::password_generator
