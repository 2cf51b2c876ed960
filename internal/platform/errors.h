// Errors are values. An Error carries a text, an optional cause, an optional status code (the
// gRPC codes, so that a store error keeps its meaning up to the wire), an optional SQLSTATE
// (a database error's own code) and an optional Dependency (the outside system that failed). Named errors are
// constants; Is() recognises them by identity, looking through any wrapping. Result<T> holds a T or an Error and cannot
// be dropped unread.
//
//   inline const Error ErrGameNotFound = Error::New("Игра не найдена");
//   Result<Game> r = ...;  if (!r && Is(r.error(), ErrGameNotFound)) ...
//   return Fail(Wrap("email send: %w", err));
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillmoor {

// The gRPC status codes, by number.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The outside system a failure came from. The clients of the database, the object store and the
// mail server set it where a failure of theirs arises (a refused connection, a server error), not
// on the answers a caller expects (no such row, no such object, a constraint that held); it is
// kept through Wrap, so the call boundary can log what an operator must see.
enum class Dependency : unsigned char { kNone, kDatabase, kObjectStore, kMail };
// "database", "object store", "mail server"; "" for kNone.
std::string_view DependencyName(Dependency d);

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text, Code code = Code::kUnknown);

  // The full text, including the texts of wrapped causes where the format placed them.
  const std::string& Text() const { return node_->text; }
  // The status code: this error's own, else its nearest cause's, else kUnknown.
  Code GetCode() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // A copy of this error (same identity for Is) that reports another code.
  Error WithCode(Code code) const;
  // A copy of this error (same identity for Is) with another text, for example a driver's
  // message under a named error such as a unique violation.
  Error WithText(std::string text) const;
  // A copy of this error (same identity for Is) that carries a SQLSTATE ("23505").
  Error WithSqlState(std::string_view sql_state) const;
  // A copy of this error (same identity for Is) over cause: its text is cause's, and Is finds
  // both this error and everything cause is.
  Error Around(const Error& cause) const;
  // A copy of this error (same identity for Is) that says which outside system failed.
  Error FailedOn(Dependency dependency) const;

  friend bool Is(const Error& err, const Error& target);
  friend Error Wrap(std::string_view format, const Error& cause);
  friend std::string SqlState(const Error& err);
  friend Dependency DependencyOf(const Error& err);

 private:
  struct Node {
    std::string text;
    Code code = Code::kUnknown;
    bool has_code = false;
    std::string sql_state;  // empty: none
    Dependency dependency = Dependency::kNone;
    std::shared_ptr<const Error> cause;
    // The node whose identity this one shares; held, so that an identity is never a freed
    // address that a later error could reuse.
    std::shared_ptr<const Node> identity;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node* Identity() const { return node_->identity ? node_->identity.get() : node_.get(); }
  // A copy that shares this error's identity; *out is its node, for the caller to change.
  Error Copy(std::shared_ptr<Node>* out) const;

  std::shared_ptr<const Node> node_;
};

// True when err, or any error it wraps, is target.
bool Is(const Error& err, const Error& target);

// A new error whose text is format with the first "%w" (or, failing that, "%v") replaced by the
// cause's text; the cause stays reachable for Is(). Without a verb the cause's text is appended
// after one space.
Error Wrap(std::string_view format, const Error& cause);

// The SQLSTATE of the first error in err's chain (err, then what it wraps) that carries one;
// empty when none does.
std::string SqlState(const Error& err);

// The Dependency of the first error in err's chain that names one; kNone when none does.
Dependency DependencyOf(const Error& err);

// A T or the Error that stopped it; Result<void> success is {}. Like abseil's StatusOr it must
// be looked at: dropping one unread is a compile error under -Werror.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// return Fail(err);  in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text, Code code = Code::kUnknown) {
  return std::unexpected<Error>(Error::New(std::move(text), code));
}

}  // namespace quillmoor
