/*
 * Counts connections per address under one lock: Take raises the address's count and returns a
 * Hold, whose Reset lowers it again through Give.
 */
#include "internal/platform/admission/shares.h"

namespace quillmoor::admission {

AddressShares::Hold& AddressShares::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Gives back the old connection first, or its count would stay raised.
    Reset();
    shares_ = other.shares_;
    address_ = std::move(other.address_);
    other.shares_ = nullptr;
  }
  return *this;
}

void AddressShares::Hold::Reset() {
  if (shares_ == nullptr) return;
  shares_->Give(address_);
  shares_ = nullptr;
}

AddressShares::Hold AddressShares::Take(std::string address) {
  MutexLock lock(&mu_);
  std::size_t& n = held_[address];
  // share_ is at least 1, so a refusal never leaves behind a zero entry made by held_[address].
  if (n >= share_) return {};
  ++n;
  return Hold(this, std::move(address));
}

void AddressShares::Give(const std::string& address) {
  MutexLock lock(&mu_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

std::size_t AddressShares::Held(std::string_view address) const {
  MutexLock lock(&mu_);
  auto it = held_.find(std::string(address));
  return it == held_.end() ? 0 : it->second;
}

}  // namespace quillmoor::admission
