#pragma once

// The decoded session detail of each session (and the other replies of a
// session its page reads, such as the pack), kept with the exact reply it
// was decoded from. A page shown again while the session is unchanged gets
// the very same reply from the engine; decoding it again is most of the
// client's work for that page, and the same object tells the page that
// nothing changed. A reply that differs in any byte is decoded afresh and
// replaces the entry. Entries are bounded in number and in reply bytes, the
// least recently used going first, and go with their session.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::vexoapi {

struct SessionDetailResponse;

class SessionDetailCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 64;  // a detail and a pack per session
  static constexpr std::size_t kDefaultByteBudget = std::size_t{64} << 20;

  using Detail = std::shared_ptr<const SessionDetailResponse>;
  using Decoder = std::function<base::Result<SessionDetailResponse>(std::string_view bytes)>;

  // The detail that `bytes` (the engine's reply for session `id` in the
  // reply form `form`: the road, with or without the preview) decodes to:
  // the kept one when the bytes are the ones it was decoded from, else
  // `decode`'s, which is then kept. A decode failure keeps nothing and drops
  // the entry.
  base::Result<Detail> Decode(std::string_view id, std::string_view form, std::string bytes, const Decoder& decode);

  // The same for another reply of the session, of type T. One form holds
  // one type: the form names the reply ("grpc:pack:0", say).
  template <class T>
  base::Result<std::shared_ptr<const T>> DecodeAs(std::string_view id, std::string_view form, std::string bytes,
                                                  const std::function<base::Result<T>(std::string_view)>& decode) {
    auto kept = decodeAny(id, form, std::move(bytes), [&](std::string_view b) -> base::Result<Any> {
      auto decoded = decode(b);
      if (!decoded) {
        return base::Fail(decoded.error());
      }
      return std::make_shared<const T>(std::move(*decoded));
    });
    if (!kept) {
      return base::Fail(kept.error());
    }
    return std::static_pointer_cast<const T>(*kept);
  }

  // Drops what is kept for the session, in every form.
  void Forget(std::string_view id);

  std::size_t size() const;
  std::size_t byteSize() const;
  void SetLimitsForTest(std::size_t maxEntries, std::size_t byteBudget);

 private:
  using Any = std::shared_ptr<const void>;
  base::Result<Any> decodeAny(std::string_view id, std::string_view form, std::string bytes,
                              const std::function<base::Result<Any>(std::string_view)>& decode);

  using LRU = std::list<std::string>;  // keys, most recent first
  struct Entry {
    std::string bytes;
    Any value;
    LRU::iterator lru;
  };

  static std::string keyOf(std::string_view id, std::string_view form);
  // Each with mu_ held.
  void eraseLocked(std::map<std::string, Entry, std::less<>>::iterator it);
  void evictLocked();

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  LRU lru_;                                            // guarded by mu_
  std::size_t bytes_ = 0;                              // guarded by mu_
  std::size_t maxEntries_ = kDefaultMaxEntries;        // guarded by mu_
  std::size_t budget_ = kDefaultByteBudget;            // guarded by mu_
};

}  // namespace spindrake::vexoapi
