/*
 * Builds immutable error chains and searches them by class. Each non-empty Error points to a node
 * holding its text, an optional class and the node of its cause. Constructors and factories fill
 * in a new node before handing it out; afterwards copies share it unchanged.
 */
#include "base/error.h"

namespace spindrake::base {

namespace {
// Gives message() something to return by reference when an Error has no node.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error::Error(const ErrorClass& cls) : Error(cls, cls.text) {}

Error::Error(const ErrorClass& cls, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cls = &cls;
  node_ = std::move(n);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  // Casting const away is sound here: the node was created non-const and only `e` holds it yet.
  std::const_pointer_cast<Node>(e.node_)->cause = cause.node_;
  return e;
}

Error Error::Classed(const ErrorClass& cls, const Error& cause) {
  Error e = WithCause(cause.message(), cause);
  std::const_pointer_cast<Node>(e.node_)->cls = &cls;
  return e;
}

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

Error Error::Unwrap() const {
  Error e;
  if (node_) {
    e.node_ = node_->cause;
  }
  return e;
}

bool Error::Is(const ErrorClass& cls) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->cls == &cls) {
      return true;
    }
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error::WithCause(std::move(msg), cause);
}

}  // namespace spindrake::base
