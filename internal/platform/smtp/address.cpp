#include "internal/platform/smtp/address.h"

#include <optional>

#include "internal/platform/text.h"

namespace quillmoor::smtp {
namespace {

bool IsAsciiAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A recursive-descent reader over the whole text. Non-ASCII bytes were checked to be well-formed
// UTF-8 up front, so every byte >= 0x80 stands for part of a character the grammar allows
// wherever it allows atext, qtext, ctext or dtext (RFC 6532).
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::size_t pos() const { return pos_; }
  void Reset(std::size_t p) { pos_ = p; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Peek() const { return AtEnd() ? 0 : static_cast<unsigned char>(s_[pos_]); }
  bool Consume(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::string_view Slice(std::size_t from, std::size_t to) const { return s_.substr(from, to - from); }

  // [CFWS]: blanks and (nested) comments.
  Result<void> SkipCFWS() {
    while (!AtEnd()) {
      unsigned char c = Peek();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        if (auto r = SkipComment(); !r) return r;
      } else {
        break;
      }
    }
    return {};
  }

  bool AtAtext() const { return !AtEnd() && (Peek() >= 0x80 || IsAsciiAtext(Peek())); }

  // 1*atext; false when there is none here.
  bool ConsumeAtext() {
    std::size_t start = pos_;
    while (AtAtext()) ++pos_;
    return pos_ > start;
  }

  // dot-atom-text: 1*atext *("." 1*atext).
  Result<void> ConsumeDotAtomText(std::string_view what) {
    if (!ConsumeAtext()) return Fail("mail: no " + std::string(what) + " in addr-spec");
    while (Consume('.')) {
      if (!ConsumeAtext()) return Fail("mail: misplaced dot in " + std::string(what));
    }
    return {};
  }

  // quoted-string without the CFWS around it; the reader stands on the opening quote. Control
  // characters were refused up front, so every other character is qtext or a quoted pair.
  Result<void> ConsumeQuotedString() {
    ++pos_;
    while (!AtEnd()) {
      unsigned char c = Peek();
      ++pos_;
      if (c == '"') return {};
      if (c == '\\') {
        if (AtEnd()) break;
        ++pos_;
      }
    }
    return Fail("mail: unclosed quoted-string");
  }

 private:
  Result<void> SkipComment() {
    int depth = 0;
    while (!AtEnd()) {
      unsigned char c = Peek();
      ++pos_;
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return {};
      } else if (c == '\\') {
        if (AtEnd()) break;
        ++pos_;
      }
    }
    return Fail("mail: unclosed comment");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// addr-spec = local-part "@" domain, each side with optional CFWS around it.
Result<std::string> ConsumeAddrSpec(Reader& r) {
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  std::size_t local_start = r.pos();
  if (r.Peek() == '"') {
    if (auto q = r.ConsumeQuotedString(); !q) return Fail(q.error());
  } else if (auto a = r.ConsumeDotAtomText("local-part"); !a) {
    return Fail(a.error());
  }
  std::string spec(r.Slice(local_start, r.pos()));
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  if (!r.Consume('@')) return Fail("mail: missing @ in addr-spec");
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  std::size_t domain_start = r.pos();
  if (r.Consume('[')) {
    // domain-literal: dtext is every visible character but "[", "]" and "\".
    while (!r.AtEnd() && r.Peek() != ']') {
      unsigned char c = r.Peek();
      bool dtext = c >= 0x80 || (c >= 0x21 && c <= 0x7E && c != '[' && c != '\\');
      if (!dtext && c != ' ' && c != '\t') return Fail("mail: misformatted domain literal");
      r.Reset(r.pos() + 1);
    }
    if (!r.Consume(']')) return Fail("mail: unclosed domain literal");
  } else if (auto d = r.ConsumeDotAtomText("domain"); !d) {
    return Fail(d.error());
  }
  spec += '@';
  spec += r.Slice(domain_start, r.pos());
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  return spec;
}

// display-name = phrase: words (atoms or quoted strings) with CFWS between them; the obsolete
// form's dots between words are accepted too. Returns the phrase as written, trimmed.
Result<std::string> ConsumePhrase(Reader& r) {
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  std::size_t start = r.pos(), end = r.pos();
  while (!r.AtEnd()) {
    if (r.Peek() == '"') {
      if (auto q = r.ConsumeQuotedString(); !q) return Fail(q.error());
    } else if (!r.ConsumeAtext() && !r.Consume('.')) {
      break;
    }
    end = r.pos();
    if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  }
  return std::string(r.Slice(start, end));
}

}  // namespace

Result<Mailbox> ParseMailbox(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Char d = DecodeUtf8(text, i);
      if (!d.valid) return Fail("mail: invalid UTF-8 in address");
      i += d.len;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return Fail("mail: control character in address");
    ++i;
  }

  Reader r(text);
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  if (r.AtEnd()) return Fail("mail: no address");

  // The bare addr-spec is the common form; only when it does not take the whole text is the
  // text read again as a display name followed by an angle-addr.
  r.Reset(0);
  auto spec = ConsumeAddrSpec(r);
  if (spec && r.AtEnd()) return Mailbox{.Name = {}, .AddrSpec = std::move(*spec)};

  r.Reset(0);
  auto name = ConsumePhrase(r);
  if (!name) return Fail(name.error());
  if (!r.Consume('<')) {
    if (!spec) return Fail(spec.error());
    return Fail("mail: expected single address");
  }
  auto inner = ConsumeAddrSpec(r);
  if (!inner) return Fail(inner.error());
  if (!r.Consume('>')) return Fail("mail: unclosed angle-addr");
  if (auto c = r.SkipCFWS(); !c) return Fail(c.error());
  if (!r.AtEnd()) return Fail("mail: expected single address");
  return Mailbox{.Name = std::move(*name), .AddrSpec = std::move(*inner)};
}

}  // namespace quillmoor::smtp
