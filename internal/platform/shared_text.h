// A text made of immutable pieces that several holders share: bytes written once are handed on
// without copying and copied only where the text is finally sent. Cheap to copy (one pointer per
// piece); safe to read from any thread, since no piece changes once it is in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor {

class SharedText {
 public:
  using Piece = std::shared_ptr<const std::string>;

  void Append(Piece piece) {
    if (!piece || piece->empty()) return;
    size_ += piece->size();
    pieces_.push_back(std::move(piece));
  }
  void Append(std::string text) {
    if (!text.empty()) Append(std::make_shared<const std::string>(std::move(text)));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<Piece>& Pieces() const { return pieces_; }

  void AppendTo(std::string& out) const {
    out.reserve(out.size() + size_);
    for (const Piece& p : pieces_) out += *p;
  }
  std::string Str() const {
    std::string out;
    AppendTo(out);
    return out;
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace quillmoor
