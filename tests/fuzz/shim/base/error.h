#pragma once

// Stand-in for base/error.h in the fuzz build only. clang 14 cannot use
// libstdc++'s std::expected with types that have destructors (it lacks
// conditionally trivial special members), so the fuzz target gets this small
// result type with the same surface as the parts the multipart reader uses.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace spindrake::base {

struct ErrorClass {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
  Error(const ErrorClass& cls) : message_(cls.text), cls_(&cls), set_(true) {}  // NOLINT
  Error(const ErrorClass& cls, std::string message) : message_(std::move(message)), cls_(&cls), set_(true) {}
  // Keeps the class of the wrapped error (one class per chain is enough here).
  static Error WithCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cls_ = cause.cls_;
    return e;
  }
  const std::string& message() const { return message_; }
  bool empty() const { return !set_; }
  bool Is(const ErrorClass& cls) const { return cls_ == &cls; }

 private:
  std::string message_;
  const ErrorClass* cls_ = nullptr;
  bool set_ = false;
};

struct Unexpected {
  Error err;
};

template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT
  Result(Unexpected u) : err_(std::move(u.err)) {}  // NOLINT
  explicit operator bool() const { return v_.has_value(); }
  bool has_value() const { return v_.has_value(); }
  T& operator*() { return *v_; }
  const T& operator*() const { return *v_; }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  const Error& error() const { return err_; }
  template <class U>
  T value_or(U&& u) const {
    return v_ ? *v_ : T(std::forward<U>(u));
  }

 private:
  std::optional<T> v_;
  Error err_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.err)), ok_(false) {}  // NOLINT
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Unexpected Fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected Fail(std::string message) { return Unexpected{Error(std::move(message))}; }
inline Unexpected Fail(const ErrorClass& cls) { return Unexpected{Error(cls)}; }

inline Error Wrap(const Error& cause, std::string_view context) {
  return Error::WithCause(fmt::format("{}: {}", context, cause.message()), cause);
}

template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> format, Args&&... args) {
  return Error::WithCause(fmt::format(format, std::forward<Args>(args)..., cause.message()), cause);
}

inline bool Is(const Error& err, const ErrorClass& cls) { return err.Is(cls); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace spindrake::base
