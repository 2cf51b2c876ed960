#include "cmd/quillmoor_server/front/http_types.h"

#include <optional>

namespace quillmoor::front {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class HeaderAdder final : public IExchange {
 public:
  HeaderAdder(std::shared_ptr<IExchange> next, Headers headers) : next_(std::move(next)), headers_(std::move(headers)) {}
  void Reply(HttpResponse response) override {
    for (auto& h : headers_) response.Set(h.name, h.value);
    next_->Reply(std::move(response));
  }
  void OnCancel(std::function<void()> hook) override { next_->OnCancel(std::move(hook)); }

 private:
  std::shared_ptr<IExchange> next_;
  Headers headers_;
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

const std::string* HttpRequest::FirstHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

void HttpResponse::Set(std::string_view name, std::string value) {
  Remove(name);
  headers.push_back({std::string(name), std::move(value)});
}

void HttpResponse::Remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
}

const std::string* HttpResponse::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

Responder Responder::WithHeaders(Headers headers) const {
  return Responder(std::make_shared<HeaderAdder>(exchange_, std::move(headers)));
}

std::optional<std::string> PercentDecode(std::string_view raw, bool plus_is_space, std::string* bad) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad) *bad = std::string(raw.substr(i, 3));
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace quillmoor::front
