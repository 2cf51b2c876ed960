// Each client address's share of a port's connections: one address may hold at most `share`
// connections at once, so that one client cannot take the whole cap from the others. Both ports
// count through one of these each; a hold gives its connection back when it goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/thread_annotations.h"

namespace quillmoor::admission {

class AddressShares {
 public:
  // A connection counted under its address, given back when the hold is destroyed or reset. An
  // empty hold counts nothing (the connection was refused, or is not counted by address).
  class Hold {
   public:
    Hold() = default;
    ~Hold() { Reset(); }
    Hold(Hold&& other) noexcept : shares_(other.shares_), address_(std::move(other.address_)) {
      other.shares_ = nullptr;
    }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    explicit operator bool() const { return shares_ != nullptr; }
    void Reset();

   private:
    friend class AddressShares;
    Hold(AddressShares* shares, std::string address) : shares_(shares), address_(std::move(address)) {}
    AddressShares* shares_ = nullptr;
    std::string address_;
  };

  explicit AddressShares(std::size_t share) : share_(share < 1 ? 1 : share) {}
  AddressShares(const AddressShares&) = delete;
  AddressShares& operator=(const AddressShares&) = delete;

  // A hold on one of address's connections, or an empty one when the address already holds
  // its share. address is the canonical text (CanonicalAddress).
  Hold Take(std::string address) EXCLUDES(mu_);
  // Connections address holds now.
  std::size_t Held(std::string_view address) const EXCLUDES(mu_);
  std::size_t Share() const { return share_; }

 private:
  void Give(const std::string& address) EXCLUDES(mu_);

  const std::size_t share_;
  mutable Mutex mu_;
  std::unordered_map<std::string, std::size_t> held_ GUARDED_BY(mu_);  // no entry for 0
};

}  // namespace quillmoor::admission
