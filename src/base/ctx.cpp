/*
 * Implements call contexts as immutable nodes linked to their parents, with cancellation kept
 * apart in state that nodes can share. Value lookups walk up the nodes, while cancellation travels
 * down through weak links from a state to its children. A state ends once, by a cancel function,
 * by its parent or by its deadline, and that first cause is the error kept. Deadlines are fired by
 * one background thread, but readers also compare the clock themselves. CancelWith takes the
 * state's lock, so it must be called without that lock held.
 */
#include "base/ctx.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace spindrake::base {

struct Ctx::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                            // guarded by mu
  const ErrorClass* err = nullptr;              // guarded by mu
  std::optional<Clock::time_point> deadline;    // set before sharing, then read-only
  std::vector<std::weak_ptr<CancelState>> children;            // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;   // guarded by mu
  std::uint64_t next_id = 1;                    // guarded by mu
  std::uint64_t timer_id = 0;                   // set before sharing
};

struct Ctx::Node {
  std::shared_ptr<const Node> parent;
  const CtxKey* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // null: never cancelled
};

namespace {

using CancelState = Ctx::CancelState;

void CancelWith(const std::shared_ptr<CancelState>& cs, const ErrorClass& err);

// One process-wide thread fires deadlines; entries are dropped when fired or
// when the context is cancelled first.
class DeadlineTimer {
 public:
  // Never destroyed, because the detached thread goes on using the mutex and the map until the
  // process ends.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  // The id makes the key unique when two contexts share a time point, and the caller needs both
  // parts for Remove. The thread starts with the first deadline, so a process without deadlines
  // has none.
  std::uint64_t Add(Clock::time_point when, std::weak_ptr<CancelState> cs) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    std::uint64_t id = next_id_++;
    auto it = entries_.emplace(std::make_pair(when, id), std::move(cs)).first;
    // The timer thread sleeps until the first entry; only a new first one
    // needs to wake it.
    if (it == entries_.begin()) {
      cv_.notify_one();
    }
    return id;
  }

  void Remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  // Sleeps until the earliest entry is due and looks at the map afresh after every wake, since a
  // wake may be spurious or mean that an earlier entry came in. Callbacks of expired contexts run
  // on this thread, so a slow one delays the deadlines behind it.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Clock::time_point due = it->first.first;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<CancelState> target = it->second;
      entries_.erase(it);
      // CancelWith calls Remove, which takes mu_ again; holding it here would deadlock. The entry
      // is already erased, so that Remove finds nothing.
      lock.unlock();
      if (auto cs = target.lock()) {
        CancelWith(cs, ErrDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  std::uint64_t next_id_ = 1;  // guarded by mu_
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<CancelState>> entries_;  // guarded by mu_
};

// Marks the state done and takes its children and callbacks out under the lock, then does the rest
// without it. That lets a callback use the same context, and avoids holding a parent's lock while
// a child's is taken. A second call returns early, so callbacks run at most once and the first
// error stays.
void CancelWith(const std::shared_ptr<CancelState>& cs, const ErrorClass& err) {
  std::vector<std::weak_ptr<CancelState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(cs->mu);
    if (cs->done) {
      return;
    }
    cs->done = true;
    cs->err = &err;
    children.swap(cs->children);
    callbacks.swap(cs->callbacks);
  }
  cs->cv.notify_all();
  if (cs->timer_id != 0 && cs->deadline) {
    DeadlineTimer::Get().Remove(*cs->deadline, cs->timer_id);
  }
  for (auto& [id, fn] : callbacks) {
    fn();
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) {
      CancelWith(child, err);
    }
  }
}

// A past deadline counts even before the timer thread gets to it.
void CheckDeadline(const std::shared_ptr<CancelState>& cs) {
  // Must be called without cs->mu held, as CancelWith locks it.
  if (cs->deadline && Clock::now() >= *cs->deadline) {
    CancelWith(cs, ErrDeadlineExceeded);
  }
}

std::shared_ptr<CancelState> NewChildState(const std::shared_ptr<CancelState>& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto cs = std::make_shared<CancelState>();
  cs->deadline = deadline;
  if (parent) {
    CheckDeadline(parent);
    const ErrorClass* parent_err = nullptr;
    {
      std::lock_guard lock(parent->mu);
      if (parent->done) {
        parent_err = parent->err;
      } else {
        // Children that are gone leave expired links behind; clearing them here keeps a long-lived
        // parent's list from growing with each short-lived child.
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        parent->children.push_back(cs);
      }
    }
    // The parent had already ended, so the child was not put in its list and is born done with the
    // parent's error.
    if (parent_err != nullptr) {
      cs->done = true;
      cs->err = parent_err;
      return cs;
    }
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      cs->done = true;
      cs->err = &ErrDeadlineExceeded;
    } else {
      cs->timer_id = DeadlineTimer::Get().Add(*deadline, cs);
    }
  }
  return cs;
}

}  // namespace

CtxRegistration::CtxRegistration(CtxRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CtxRegistration& CtxRegistration::operator=(CtxRegistration&& o) noexcept {
  if (this != &o) {
    // Unregisters what this held when it goes out of scope. (Running the
    // destructor on *this would also destroy state_, and assigning to it
    // afterwards released its reference a second time.)
    CtxRegistration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// Erasing does nothing once CancelWith has taken the callbacks, and the destructor does not wait
// for one that is running then. Whatever the callback uses must allow for that.
CtxRegistration::~CtxRegistration() {
  if (id_ == 0) {
    return;
  }
  if (auto raw = state_.lock()) {
    auto cs = std::static_pointer_cast<Ctx::CancelState>(raw);
    std::lock_guard lock(cs->mu);
    cs->callbacks.erase(id_);
  }
  id_ = 0;
}

Ctx::Ctx() : node_(std::make_shared<const Node>()) {}

std::pair<Ctx, CancelFunc> Ctx::WithCancel(const Ctx& parent) {
  auto parent_cs = parent.node_->cancel;
  // The parent's deadline is copied so that the child can answer for it without walking up.
  std::optional<Clock::time_point> deadline = parent_cs ? parent_cs->deadline : std::nullopt;
  auto cs = NewChildState(parent_cs, deadline);
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancel = cs;
  std::weak_ptr<CancelState> weak = cs;
  // The function holds the state weakly: calling it after the last context is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      CancelWith(s, ErrCanceled);
    }
  };
  return {Ctx(std::move(node)), std::move(cancel)};
}

std::pair<Ctx, CancelFunc> Ctx::WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  auto parent_cs = parent.node_->cancel;
  std::optional<Clock::time_point> effective = deadline;
  // A child can shorten the deadline but not extend it: with 2 s left on the parent, a request for
  // 5 s still ends after 2 s.
  if (parent_cs && parent_cs->deadline && *parent_cs->deadline < deadline) {
    effective = parent_cs->deadline;
  }
  auto cs = NewChildState(parent_cs, effective);
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancel = cs;
  std::weak_ptr<CancelState> weak = cs;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      CancelWith(s, ErrCanceled);
    }
  };
  return {Ctx(std::move(node)), std::move(cancel)};
}

std::pair<Ctx, CancelFunc> Ctx::WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Shares the parent's cancellation state instead of making a child state. The key is kept by
// address, so it must outlive the context.
Ctx Ctx::WithValue(const Ctx& parent, const CtxKey& key, std::any value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->key = &key;
  node->value = std::move(value);
  node->cancel = parent.node_->cancel;
  return Ctx(std::move(node));
}

Ctx Ctx::WithoutCancel(const Ctx& parent) {
  auto node = std::make_shared<Node>();
  // The link to the parent keeps its values within reach; leaving cancel null is what cuts off
  // cancellation and deadline.
  node->parent = parent.node_;
  return Ctx(std::move(node));
}

std::optional<Error> Ctx::Err() const {
  const auto& cs = node_->cancel;
  if (!cs) {
    return std::nullopt;
  }
  CheckDeadline(cs);
  std::lock_guard lock(cs->mu);
  if (!cs->done) {
    return std::nullopt;
  }
  return Error(*cs->err);
}

bool Ctx::WaitFor(Clock::duration timeout) const {
  const auto& cs = node_->cancel;
  if (!cs) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = Clock::now() + timeout;
  // The deadline falls inside the wait, so the answer is true either way: a 10 s wait with 3 s
  // left returns after at most about 3 s. CheckDeadline then ends the context here in case the
  // timer thread has not done so yet.
  if (cs->deadline && *cs->deadline < until) {
    std::unique_lock lock(cs->mu);
    cs->cv.wait_until(lock, *cs->deadline, [&] { return cs->done; });
    if (cs->done) {
      return true;
    }
    lock.unlock();
    CheckDeadline(cs);
    return true;
  }
  std::unique_lock lock(cs->mu);
  return cs->cv.wait_until(lock, until, [&] { return cs->done; });
}

std::optional<Clock::time_point> Ctx::Deadline() const {
  const auto& cs = node_->cancel;
  if (!cs) {
    return std::nullopt;
  }
  return cs->deadline;
}

const std::any* Ctx::RawValue(const CtxKey& key) const {
  // The nearest node wins, so a value set on a derived context hides the parent's value for the
  // same key.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) {
      return &n->value;
    }
  }
  return nullptr;
}

// Testing done and registering happen under one lock, so a cancellation in between cannot lose the
// callback: either CancelWith finds it in the map or it runs here. The returned registration must
// be kept, as dropping it unregisters. On a context without cancellation state, fn is discarded.
CtxRegistration Ctx::OnDone(std::function<void()> fn) const {
  CtxRegistration reg;
  const auto& cs = node_->cancel;
  if (!cs) {
    return reg;
  }
  CheckDeadline(cs);
  {
    std::lock_guard lock(cs->mu);
    if (!cs->done) {
      reg.id_ = cs->next_id++;
      cs->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = cs;
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace spindrake::base
