#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace spindrake::base {

inline const ErrorClass ErrCanceled{"context canceled"};
inline const ErrorClass ErrDeadlineExceeded{"context deadline exceeded"};

// A value key. Identity is the object's address: declare each key once.
struct CtxKey {
  const char* name;
};

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Ctx;

// Keeps a done-callback registered; unregisters it when destroyed.
class CtxRegistration {
 public:
  CtxRegistration() = default;
  CtxRegistration(CtxRegistration&&) noexcept;
  CtxRegistration& operator=(CtxRegistration&&) noexcept;
  CtxRegistration(const CtxRegistration&) = delete;
  CtxRegistration& operator=(const CtxRegistration&) = delete;
  ~CtxRegistration();

 private:
  friend class Ctx;
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A call context: cancellation, deadline and values, shared by copies.
// Deriving never changes the parent; cancelling a parent cancels its children.
class Ctx {
 public:
  // The root context: never cancelled, no deadline, no values.
  Ctx();
  static Ctx Background() { return Ctx(); }

  static std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
  static std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout);
  static std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx WithValue(const Ctx& parent, const CtxKey& key, std::any value);
  // Keeps the parent's values but neither its cancellation nor its deadline.
  static Ctx WithoutCancel(const Ctx& parent);

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Waits up to `timeout` for the context to end; true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  std::optional<Clock::time_point> Deadline() const;

  const std::any* RawValue(const CtxKey& key) const;
  template <class T>
  const T* Value(const CtxKey& key) const {
    const std::any* v = RawValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Calls `fn` once when the context ends (at once, on this thread, when it
  // already has). The callback runs without any context lock held.
  [[nodiscard]] CtxRegistration OnDone(std::function<void()> fn) const;

  struct CancelState;
  struct Node;

 private:
  explicit Ctx(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace spindrake::base
