#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

// The core of fmt is enough for format strings and fmt::format; a file that
// formats its own types or joins ranges includes <fmt/format.h> itself.
#include <fmt/core.h>

namespace spindrake::base {

// An error class (sentinel). Identity is the object's address, so declare each
// one once, as `inline const ErrorClass ErrFoo{"foo"};` in a header.
struct ErrorClass {
  const char* text;
};

// An error value: a message plus an optional class, an optional typed payload
// and the error it wraps. Copies are cheap and share the immutable chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  // The sentinel itself, with its own text as message.
  Error(const ErrorClass& cls);  // NOLINT(google-explicit-constructor)
  Error(const ErrorClass& cls, std::string message);

  // A new error with `message` as its whole text, wrapping `cause`.
  static Error WithCause(std::string message, const Error& cause);
  // `cause` under its own text, also testing as `cls`: a caller can sort an
  // error into a kind without changing what it says.
  static Error Classed(const ErrorClass& cls, const Error& cause);

  // An error carrying a typed value (for As<T>); `message` is its text.
  template <class T>
  static Error FromValue(T value, std::string message) {
    Error e(std::move(message));
    auto node = std::const_pointer_cast<Node>(e.node_);
    node->payload = std::make_shared<T>(std::move(value));
    node->payload_type = std::type_index(typeid(T));
    return e;
  }
  // The same, also testing as `cls` (a detailed error of a known class).
  template <class T>
  static Error FromValue(T value, std::string message, const ErrorClass& cls) {
    Error e = FromValue(std::move(value), std::move(message));
    std::const_pointer_cast<Node>(e.node_)->cls = &cls;
    return e;
  }

  const std::string& message() const;
  // Go-style spelling, for call sites that read like the original.
  const std::string& what() const { return message(); }

  // The error this one wraps, or an empty error.
  Error Unwrap() const;
  bool empty() const { return node_ == nullptr; }

  bool Is(const ErrorClass& cls) const;

  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload && n->payload_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    const ErrorClass* cls = nullptr;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorClass& cls) { return std::unexpected<Error>(Error(cls)); }

// "context: cause", keeping the cause's class and payload reachable.
Error Wrap(const Error& cause, std::string_view context);

// Like Go's fmt.Errorf with one %w: `format` takes the arguments plus the
// cause's message as its last argument, e.g. Wrapf(err, "load {}: {}", Quote(id)).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> format, Args&&... args) {
  return Error::WithCause(fmt::format(format, std::forward<Args>(args)..., cause.message()), cause);
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const ErrorClass& cls) { return err.Is(cls); }

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Errors of the file layer, tested by class.
inline const ErrorClass ErrNotExist{"file does not exist"};

}  // namespace spindrake::base

template <>
struct fmt::formatter<spindrake::base::Error> : fmt::formatter<std::string_view> {
  auto format(const spindrake::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
