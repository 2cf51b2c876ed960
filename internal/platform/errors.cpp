/*
 * Builds errors as shared nodes linked by cause. New and Wrap start a node with an identity of its
 * own; the With methods, Around and FailedOn go through Copy, which keeps the identity and lets
 * them change only the fresh node, so nodes already shared stay as they are. GetCode,
 * DependencyOf, SqlState and Is walk the chain from the outermost error inward, and the first
 * match wins.
 */
#include "internal/platform/errors.h"

namespace quillmoor {

Error Error::New(std::string text, Code code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  // kUnknown is not recorded as a code, so GetCode goes on to the cause.
  node->has_code = code != Code::kUnknown;
  return Error(std::move(node));
}

Code Error::GetCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->has_code) return e->node_->code;
  }
  return Code::kUnknown;
}

Error Error::Copy(std::shared_ptr<Node>* out) const {
  auto node = std::make_shared<Node>(*node_);
  // A copy of a copy points at the first node, so Is compares one pointer however many copies were
  // made.
  if (!node->identity) node->identity = node_;
  *out = node;
  return Error(std::move(node));
}

Error Error::WithCode(Code code) const {
  std::shared_ptr<Node> node;
  Error e = Copy(&node);
  node->code = code;
  // Set even for kUnknown, which then hides a cause's code.
  node->has_code = true;
  return e;
}

Error Error::WithText(std::string text) const {
  std::shared_ptr<Node> node;
  Error e = Copy(&node);
  node->text = std::move(text);
  return e;
}

Error Error::WithSqlState(std::string_view sql_state) const {
  std::shared_ptr<Node> node;
  Error e = Copy(&node);
  node->sql_state.assign(sql_state);
  return e;
}

Error Error::Around(const Error& cause) const {
  std::shared_ptr<Node> node;
  Error e = Copy(&node);
  node->text = cause.Text();
  // Replaces any cause this error had; its own code, if set, still wins over the new cause's.
  node->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::FailedOn(Dependency dependency) const {
  std::shared_ptr<Node> node;
  Error e = Copy(&node);
  node->dependency = dependency;
  return e;
}

std::string_view DependencyName(Dependency d) {
  switch (d) {
    case Dependency::kNone:
      return "";
    case Dependency::kDatabase:
      return "database";
    case Dependency::kObjectStore:
      return "object store";
    case Dependency::kMail:
      return "mail server";
  }
  return "";
}

Dependency DependencyOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->dependency != Dependency::kNone) return e->node_->dependency;
  }
  return Dependency::kNone;
}

std::string SqlState(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (!e->node_->sql_state.empty()) return e->node_->sql_state;
  }
  return {};
}

bool Is(const Error& err, const Error& target) {
  const Error::Node* want = target.Identity();
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Identity() == want) return true;
  }
  return false;
}

Error Wrap(std::string_view format, const Error& cause) {
  auto node = std::make_shared<Error::Node>();
  std::size_t at = format.find("%w");
  if (at == std::string_view::npos) at = format.find("%v");
  if (at == std::string_view::npos) {
    node->text.assign(format);
    node->text += ' ';
    node->text += cause.Text();
  } else {
    node->text.reserve(format.size() + cause.Text().size());
    node->text.append(format.substr(0, at));
    node->text.append(cause.Text());
    // at + 2 skips the verb: in "email send: %w" at is 12, so nothing follows, and a cause
    // "timeout" gives "email send: timeout".
    node->text.append(format.substr(at + 2));
  }
  // The new node has no code, SQLSTATE or dependency of its own; those are found through the
  // cause.
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::move(node));
}

}  // namespace quillmoor
