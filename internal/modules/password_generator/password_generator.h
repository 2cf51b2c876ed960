// Random passwords of ASCII letters and digits for new accounts, resets and teams.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor::password_generator {

// The 62 characters a password is made of, in index order.
inline constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A source of cryptographically secure random bytes; safe for concurrent use.
class IRandomSource {
 public:
  virtual ~IRandomSource() = default;
  // Fills out completely, or fails.
  virtual Result<void> Fill(std::span<unsigned char> out) = 0;
};

// The operating system's CSPRNG (getrandom(2)); stateless.
class SystemRandomSource final : public IRandomSource {
 public:
  Result<void> Fill(std::span<unsigned char> out) override;
};

class IPasswordGenerator {
 public:
  virtual ~IPasswordGenerator() = default;
  // A password of the generator's length, or the random source's error (never part of one).
  virtual Result<std::string> Generate() = 0;
};

// Each character is a uniform choice among the 62 (rejection sampling, no modulo bias).
// Holds only its length and source; safe for concurrent use.
class PasswordGenerator final : public IPasswordGenerator {
 public:
  explicit PasswordGenerator(int length, std::shared_ptr<IRandomSource> source = std::make_shared<SystemRandomSource>())
      : length_(length < 0 ? 0 : static_cast<std::size_t>(length)), source_(std::move(source)) {}

  Result<std::string> Generate() override;

 private:
  std::size_t length_;
  std::shared_ptr<IRandomSource> source_;
};

}  // namespace quillmoor::password_generator
