/*
 * Renders named templates to HTML and writes the page, or a render error, to the response.
 * renderKept looks in a small in-memory store first; on a miss it builds the data, renders and
 * notes which template functions were asked what, and a later hit is served only while those
 * lookups still give the same answers or were checked a moment ago. Locking is inside KeptPages,
 * so rendering and rechecking run without its mutex held. When templates are read from disk the
 * store is bypassed and the set is parsed anew for each render.
 */
#include "server/pages.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "server/diag_log.h"
#include "server/engine_reply.h"
#include "server/funcmap.h"
#include "server/http_server.h"
#include "server/static_assets.h"
#include "server/templates.h"

namespace spindrake::server {

// Pages kept under their keys, the most recently used first, bounded in
// number and bytes.
class Pages::KeptPages {
 public:
  using Lookups = std::vector<RenderNotes::Lookup>;
  struct Entry {
    std::string name;
    Key key;
    std::shared_ptr<const Lookups> lookups;
    std::shared_ptr<const std::string> page;
    // When the lookups last gave their noted answers.
    std::chrono::steady_clock::time_point checked;
  };

  // The kept page for the key, if there is one, with the lookups it made
  // unless they were found unchanged a moment ago. A page's assets are
  // checked on disk at most every kRecheck: a file edited in a source
  // checkout shows its new version that much later.
  struct Found {
    std::shared_ptr<const std::string> page;
    std::shared_ptr<const Lookups> lookups;  // null: no need to check
  };
  Found find(std::string_view name, const Key& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    dropGoneLocked();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->name == name && it->key.text == key.text && samePins(it->key, key)) {
        // Moves the hit to the front so that eviction in keep() takes the least recently used
        // page. splice relinks the node, so the iterator stays valid for the lines below.
        entries_.splice(entries_.begin(), entries_, it);
        if (now - it->checked < kRecheck) {
          return {it->page, nullptr};
        }
        return {it->page, it->lookups};
      }
    }
    return {};
  }

  // The lookups of the page were found unchanged at `now`.
  void checked(const std::shared_ptr<const std::string>& page, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.page == page) {
        e.checked = now;
      }
    }
  }

  void keep(Entry e) {
    std::lock_guard lock(mu_);
    dropGoneLocked();
    // The page it replaces: rendered again after its assets changed, or by
    // another request that missed at the same time.
    std::erase_if(entries_, [&](const Entry& old) {
      const bool same = old.name == e.name && old.key.text == e.key.text && samePins(old.key, e.key);
      if (same) {
        bytes_ -= old.page->size();
      }
      return same;
    });
    bytes_ += e.page->size();
    entries_.push_front(std::move(e));
    // The least recently used entries are at the back and go first. A page larger than kMaxBytes
    // by itself is removed too, after all the others.
    while (!entries_.empty() && (entries_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
      bytes_ -= entries_.back().page->size();
      entries_.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    bytes_ = 0;
  }

  std::pair<std::size_t, std::size_t> size() {
    std::lock_guard lock(mu_);
    return {entries_.size(), bytes_};
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
  static constexpr std::chrono::milliseconds kRecheck{250};

  static bool samePins(const Key& a, const Key& b) {
    if (a.pins.size() != b.pins.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.pins.size(); ++i) {
      // Pins are equal when neither orders before the other by owner. Comparing owners and not
      // addresses still works once a pin has expired, and a new object at a reused address does
      // not match.
      if (a.pins[i].owner_before(b.pins[i]) || b.pins[i].owner_before(a.pins[i])) {
        return false;
      }
    }
    return true;
  }

  // The caller must hold mu_. One expired pin is enough to drop a page, since a key whose pins are
  // all alive can no longer match it.
  void dropGoneLocked() {
    std::erase_if(entries_, [&](const Entry& e) {
      const bool gone = std::any_of(e.key.pins.begin(), e.key.pins.end(), [](const auto& p) { return p.expired(); });
      if (gone) {
        bytes_ -= e.page->size();
      }
      return gone;
    });
  }

  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
  std::size_t bytes_ = 0;     // guarded by mu_
};

// diag is kept as a pointer and must outlive the pages. The store sits behind a shared_ptr because
// its mutex cannot be moved, while Pages itself is returned by value from Load.
Pages::Pages(web::tmpl::Set templates, web::tmpl::FuncMap funcMap, bool devMode, diagLogRing& diag)
    : templates_(std::move(templates)),
      funcMap_(std::move(funcMap)),
      devMode_(devMode),
      diag_(&diag),
      kept_(std::make_shared<KeptPages>()) {}

// Calls each noted function again with its noted argument. A function that is not in the map, an
// error or a different answer all count as changed, so doubt leads to a new render.
bool Pages::lookupsUnchanged(const std::vector<RenderNotes::Lookup>& lookups) const {
  for (const RenderNotes::Lookup& l : lookups) {
    auto fn = funcMap_.find(l.func);
    if (fn == funcMap_.end()) {
      return false;
    }
    const web::tmpl::Value arg(l.arg);
    auto now = fn->second(web::tmpl::Args(&arg, 1));
    if (!now || now->str() != std::optional<std::string_view>(l.answer)) {
      return false;
    }
  }
  return true;
}

std::pair<std::size_t, std::size_t> Pages::keptForTest() const { return kept_->size(); }

void Pages::replaceTemplatesForTest(web::tmpl::Set set) {
  templates_ = std::move(set);
  // Pages rendered from the old templates must not be served under the new set.
  kept_->clear();
}

base::Result<std::shared_ptr<const std::string>> Pages::renderKept(std::string_view name, const Key* key,
                                                                   const std::function<PageData()>& build) const {
  // Without a key the page is rendered on each call and not kept.
  const bool keepable = key != nullptr && !templatesFromDisk(devMode_);
  if (keepable) {
    const auto now = std::chrono::steady_clock::now();
    if (auto found = kept_->find(name, *key, now); found.page) {
      if (!found.lookups) {
        return found.page;
      }
      if (lookupsUnchanged(*found.lookups)) {
        // Restarts the recheck interval, so requests in the next 250 ms skip the lookups. The time
        // was taken before the lookups ran, so a slow check does not stretch the interval.
        kept_->checked(found.page, now);
        return found.page;
      }
    }
  }
  RenderNotes notes;
  base::Result<std::string> out = [&] {
    // Must stand before build() so that the notes are open for the data as well as the render;
    // they close when the lambda returns.
    KeepRenderNotes noting(notes);
    return renderToString(name, build());
  }();
  if (!out) {
    return base::Fail(out.error());
  }
  auto page = std::make_shared<const std::string>(std::move(*out));
  // A page that read the clock could go stale without any lookup changing, so it is never kept.
  if (keepable && !notes.readClock) {
    // unique only drops equal neighbours, so the sort comes first; each different lookup is then
    // repeated once per recheck.
    std::sort(notes.lookups.begin(), notes.lookups.end());
    notes.lookups.erase(std::unique(notes.lookups.begin(), notes.lookups.end()), notes.lookups.end());
    kept_->keep(KeptPages::Entry{.name = std::string(name),
                                 .key = *key,
                                 .lookups = std::make_shared<const KeptPages::Lookups>(std::move(notes.lookups)),
                                 .page = page,
                                 .checked = std::chrono::steady_clock::now()});
  }
  return page;
}

base::Result<ParsedPages> Pages::Parse(bool devMode) {
  web::tmpl::FuncMap funcMap = buildFuncMap([](std::string_view path) { return staticAssetURL(path); });
  auto templates = loadTemplateSet(funcMap, devMode);
  if (!templates) {
    return base::Fail(templates.error());
  }
  return ParsedPages{std::move(*templates), std::move(funcMap)};
}

base::Result<Pages> Pages::Load(bool devMode, diagLogRing& diag) {
  auto parsed = Parse(devMode);
  if (!parsed) {
    return base::Fail(parsed.error());
  }
  return Pages(std::move(*parsed), devMode, diag);
}

base::Result<std::string> Pages::renderToString(std::string_view name, PageData data) const {
  prepareRenderData(data);
  // Declared out here because set may point at it until Execute has finished.
  web::tmpl::Set fresh;
  const web::tmpl::Set* set = &templates_;
  if (templatesFromDisk(devMode_)) {
    auto parsed = parseTemplateSet(base::DiskTree(std::filesystem::current_path()), funcMap_);
    if (!parsed) {
      return base::Fail(base::Wrapf(parsed.error(), "template parse error: {}"));
    }
    fresh = std::move(*parsed);
    set = &fresh;
  }
  auto out = set->Execute(name, data.value());
  if (!out) {
    return base::Fail(base::Wrapf(out.error(), "template rendering error ({}): {}", name));
  }
  return out;
}

namespace {

constexpr const char* kHTMLType = "text/html; charset=utf-8";

void writeRenderError(httplib::Response& w, diagLogRing& diag, std::string_view name, const base::Error& err) {
  diag.Record(fmt::format("render_template:{}", name), err);
  w.status = 500;
  w.set_content(err.message() + "\n", "text/plain; charset=utf-8");
}

}  // namespace

void Pages::render(httplib::Response& w, std::string_view name, PageData data) const {
  auto page = renderToString(name, std::move(data));
  if (!page) {
    writeRenderError(w, *diag_, name, page.error());
    return;
  }
  w.status = 200;
  setContent(w, std::move(*page), kHTMLType);
}

void Pages::write(httplib::Response& w, std::string_view name,
                  const base::Result<std::shared_ptr<const std::string>>& page) const {
  if (!page) {
    writeRenderError(w, *diag_, name, page.error());
    return;
  }
  w.status = 200;
  // The same immutable page may be in the store and in several responses at once, so it is passed
  // on as a shared pointer.
  SetSharedContent(w, *page, kHTMLType);
}

}  // namespace spindrake::server
