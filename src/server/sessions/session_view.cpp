// The session page's view model and what the pages show of the shop.

#include "server/sessions/session_view.h"

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/session_workflows.h"
#include "base/ctx.h"
#include "base/form.h"
#include "base/text_space.h"
#include "server/http_server.h"
#include "server/changelog.h"
#include "server/display_format.h"
#include "server/request_safety.h"
#include "app/engine_clients.h"
#include "server/pack/pack_view.h"
#include "server/pages.h"
#include "server/render_data.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

using base::Json;

// Stands in as the current machine's id when the session names none and there is no machine list
// to give a default.
constexpr std::string_view kBuiltInDefaultMachineID = "mach_simcnc_default";

// A record that cannot be encoded becomes null instead of an error, so one bad record does not
// stop the page from being built.
template <class T>
Json recordJson(const T& record) {
  auto j = vexoapi::ToJSONValue(record);
  return j ? std::move(*j) : Json();
}

template <class T>
Json jsonListOf(const std::vector<T>& records) {
  Json out = Json::array();
  for (const T& r : records) {
    out.push_back(recordJson(r));
  }
  return out;
}

// The pointer returned points into the caller's list and is valid as long as that list is. A
// missing list, a list without machines and an unknown id all give null, so callers need a single
// check.
const vexoapi::MachineConfig* listedMachine(const vexoapi::MachineListResponse* machines, std::string_view id) {
  if (machines == nullptr || !machines->Machines) {
    return nullptr;
  }
  for (const auto& m : *machines->Machines) {
    if (m.ID == id) {
      return &m;
    }
  }
  return nullptr;
}

// The data for gcode_result.html, which smallView renders to text before the session page itself.
// HasMultipleFiles turns true from the second file on.
Json panelData(const std::string& processID, const app::ProgramPanel& p) {
  return Json{{"ProcessID", processID},
              {"GCodeID", p.gcodeID},
              {"LineCount", p.lineCount},
              {"EstimatedTimeSeconds", p.estimatedTimeSeconds},
              {"GCodeRaw", p.gcodeRaw},
              {"Files", jsonListOf(p.files)},
              {"HasMultipleFiles", p.files.size() > 1}};
}

}  // namespace

// Records of the page that mostly come again unchanged (the machine list,
// the pack, the preferences) turned into the page's JSON form: the record's
// JSON text is compared with the last few, and an equal text gives the value
// parsed from it before instead of parsing again.
class TextJsonMemo {
 public:
  // The lock is taken twice, for the lookup and for the insertion, and is free while the text is
  // parsed, so a large record does not hold up other pages. Two threads that miss on the same text
  // both parse it and both store it; the entries are equal, so it does not matter which one a
  // later lookup finds.
  template <class T>
  Json of(const T& record) {
    auto text = vexoapi::MarshalJSON(record);
    if (!text) {
      return unencodable(record);
    }
    {
      std::lock_guard lock(mu_);
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->first == *text) {
          // Splicing relinks the node without copying its text or value, and keeps the list in
          // order of use. The value is then copied out while the lock is still held, because
          // another thread could drop the slot afterwards.
          slots_.splice(slots_.begin(), slots_, it);
          return slots_.front().second;
        }
      }
    }
    auto parsed = vexoapi::codec::ParseDocument(*text, false);
    if (!parsed) {
      return Json();
    }
    std::lock_guard lock(mu_);
    // The slot gets a copy of the parsed value, since the original is moved out to the caller
    // below.
    slots_.emplace_front(std::move(*text), *parsed);
    // The list grows by one per insertion, so removing one entry restores the limit: the 17th text
    // pushes out the one unused for longest.
    if (slots_.size() > kSlots) {
      slots_.pop_back();
    }
    return std::move(*parsed);
  }

 private:
  // What the page showed for a record with a number JSON cannot hold: null,
  // and for a list each such element alone.
  template <class T>
  static Json unencodable(const T&) {
    return Json();
  }
  // Overload resolution prefers this more specialised form for a vector, so the elements are
  // encoded one by one and those that can be encoded survive.
  template <class T>
  static Json unencodable(const std::vector<T>& records) {
    return jsonListOf(records);
  }

  static constexpr std::size_t kSlots = 16;
  std::mutex mu_;
  std::list<std::pair<std::string, Json>> slots_;  // guarded by mu_; most recent first
};

// The page data that depends solely on the detail and the selected solid. It is handed out as a
// pointer to const because several pages may share one instance through the cache. The defaults
// are what a session without solids shows.
struct SessionView::DetailParts {
  Json solids = Json::array();
  // The selected solid; without solids there is no active solid, and the
  // stock is then an empty record rather than none, so that a template
  // reading a field of it finds nothing instead of failing the whole page.
  Json activeSolid;
  Json stock = Json::object();
  Json features = Json::array();
  Json cutPreview = Json::array();
  bool hasOverlay = false;
  Json rollerKeepOut = Json::array();
};

namespace {

// Does the costly encoding for one detail and one selection. If there are solids, selected must be
// a valid index into them, which selectedSolidIndex ensures; without solids it is not used.
std::shared_ptr<const SessionView::DetailParts> makeDetailParts(const vexoapi::SessionDetailResponse& detail,
                                                                std::size_t selected) {
  auto parts = std::make_shared<SessionView::DetailParts>();
  if (detail.Solids && !detail.Solids->empty()) {
    const std::vector<vexoapi::SolidDetail>& solids = *detail.Solids;
    parts->solids = jsonListOf(solids);
    const vexoapi::SolidDetail& s = solids[selected];
    // The selected solid is the one already in the list: no second encoding.
    parts->activeSolid = parts->solids[selected];
    parts->stock = recordJson(s.Stock);
    if (s.Features) {
      parts->features = jsonListOf(*s.Features);
      for (const auto& f : *s.Features) {
        // An overlay id of blanks counts as none, and a single feature with a real id is enough to
        // set the flag for the whole solid.
        if (!base::TrimSpace(f.TubeWrapOverlayID).empty()) {
          parts->hasOverlay = true;
        }
      }
    }
    if (s.CutPreview) {
      parts->cutPreview = jsonListOf(*s.CutPreview);
    }
  }
  // This stands outside the solids test because the zones belong to the session's detail, so a
  // session without solids still gets them.
  parts->rollerKeepOut = jsonListOf(detail.RollerKeepOutZonesMm);
  return parts;
}

}  // namespace

// The parts of the last few details shown, each under the detail it was made
// from (held weakly, so that a detail the client no longer keeps is not kept
// alive here) and the selected solid; and the memo of records' JSON.
class SessionView::PartsCache {
 public:
  // Looks up the parts by the detail's address and the selected index, and makes them on a miss.
  // The same detail shown with solid 0 and then solid 1 takes two entries, as the active solid,
  // stock and features differ.
  std::shared_ptr<const DetailParts> get(const std::shared_ptr<const vexoapi::SessionDetailResponse>& detail,
                                         std::size_t selected) {
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // An address alone could belong to a new detail placed where a freed one was. An entry
        // whose weak pointer has not expired still has its detail alive, so an equal address then
        // means the same object.
        if (it->raw == detail.get() && it->selected == selected && !it->detail.expired()) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().parts;
        }
      }
    }
    // Encoding runs without the lock, so other pages can use the cache meanwhile. Two threads may
    // make the same parts at once; each returns its own, equal set.
    auto parts = makeDetailParts(*detail, selected);
    std::lock_guard lock(mu_);
    // Entries whose detail is gone can never match again. They go before the size check, so that
    // they do not push out entries still in use.
    std::erase_if(entries_, [](const Entry& e) { return e.detail.expired(); });
    entries_.push_front(Entry{.detail = detail, .raw = detail.get(), .selected = selected, .parts = parts});
    if (entries_.size() > kEntries) {
      entries_.pop_back();
    }
    return parts;
  }

  // Has a mutex of its own, and machinesOf calls it while not holding mu_, so the two locks are
  // never nested.
  TextJsonMemo records;

  // The machine list's JSON form, made once per list object.
  Json machinesOf(const std::shared_ptr<const vexoapi::MachineListResponse>& machines) {
    if (!machines || !machines->Machines) {
      return Json();
    }
    {
      std::lock_guard lock(mu_);
      // If neither pointer orders before the other, both share one control block and so come from
      // the same list object; this compares them without taking ownership. The expiry test also
      // makes the first call miss, when nothing has been stored yet.
      if (!machinesFor_.expired() && !machinesFor_.owner_before(machines) && !machines.owner_before(machinesFor_)) {
        return machinesJson_;
      }
    }
    // A new list object misses above, but if its text equals an earlier one the memo still spares
    // the parsing. So a refreshed but unchanged list costs one encoding and a comparison.
    Json j = records.of(*machines->Machines);
    std::lock_guard lock(mu_);
    // The list and its JSON are replaced under one lock, so a reader cannot pair the new list with
    // the old JSON.
    machinesFor_ = machines;
    machinesJson_ = j;
    return j;
  }

 private:
  static constexpr std::size_t kEntries = 32;
  struct Entry {
    std::weak_ptr<const vexoapi::SessionDetailResponse> detail;
    const vexoapi::SessionDetailResponse* raw = nullptr;
    std::size_t selected = 0;
    std::shared_ptr<const DetailParts> parts;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; most recent first
  std::weak_ptr<const vexoapi::MachineListResponse> machinesFor_;  // guarded by mu_
  Json machinesJson_;                                               // guarded by mu_
};

// The cache is held by pointer, so the const methods of the view can fill it; its own mutexes
// guard the calls that come in from several requests.
SessionView::SessionView(const CoreDeps& core, app::SessionWorkflows& sessions)
    : core_(core), sessions_(sessions), parts_(std::make_shared<PartsCache>()) {}

SessionViewQuery sessionViewQueryOf(const httplib::Request& req) {
  const base::FormValues q = queryValues(req);
  SessionViewQuery out;
  out.OneShot = base::FormValue(q, "one_shot") == "true";
  out.GCodeID = base::FormValue(q, "gcode_id");
  // Keeps "no solid_id" apart from "solid_id=" with no value: the first leaves the optional empty,
  // the second holds an empty text. Both select the first solid here, but sessionPageQueryOf
  // passes the difference on.
  if (base::hasFormField(q, {"solid_id"})) {
    out.SolidID = base::FormValue(q, "solid_id");
  }
  return out;
}

// An absent, empty or unknown id falls back to the first solid, so a stale link still opens the
// page. For an empty list the result is 0 too, which is then no valid index; callers must check
// for solids before using it.
std::size_t selectedSolidIndex(const std::vector<vexoapi::SolidDetail>& solids,
                               const std::optional<std::string>& solidID) {
  if (!solidID || solidID->empty()) {
    return 0;
  }
  for (std::size_t i = 0; i < solids.size(); ++i) {
    if (solids[i].ID == *solidID) {
      return i;
    }
  }
  return 0;
}

// "unit" is tried before "units", and an empty or non-text value does not end the search: {"unit":
// "", "units": "inch"} gives "inch". An empty result means the settings do not say.
std::string settingsUnitsText(const Json& settings) {
  if (!settings.is_object()) {
    return {};
  }
  for (const char* key : {"unit", "units"}) {
    if (auto it = settings.find(key); it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// Id and name are filled in separately. The session's own values come first; an empty id takes the
// list's default, or the built-in one if there is no list. The id must be settled before the name,
// as the name is looked up by it.
std::pair<std::string, std::string> currentMachineOf(const vexoapi::SessionDetailResponse& detail,
                                                     const vexoapi::MachineListResponse* machines) {
  std::string id = detail.MachineID;
  if (id.empty()) {
    id = machines != nullptr ? machines->DefaultMachineID : std::string(kBuiltInDefaultMachineID);
  }
  std::string name = detail.MachineName;
  if (name.empty()) {
    // An id that is not listed takes the first machine's name. Without a list, or with an empty
    // one, the name stays empty.
    if (const auto* m = listedMachine(machines, id)) {
      name = m->Name;
    } else if (machines != nullptr && machines->Machines && !machines->Machines->empty()) {
      name = machines->Machines->front().Name;
    }
  }
  return {std::move(id), std::move(name)};
}

// Asks the session's units, then its settings, then the current machine, and reduces the answer to
// "in" or "mm". The first non-empty text decides, even if it is not a known unit: such a text
// gives "mm" and the machine is not asked.
std::string sessionUnitsOf(const vexoapi::SessionDetailResponse& detail,
                           const vexoapi::MachineListResponse* machines, std::string_view currentMachineID) {
  std::string units = detail.Units;
  if (units.empty()) {
    units = settingsUnitsText(detail.Settings);
  }
  if (!units.empty()) {
    return isImperialUnitText(units) ? "in" : "mm";
  }
  if (const auto* m = listedMachine(machines, currentMachineID); m != nullptr && m->Advanced) {
    auto it = m->Advanced->find("units");
    if (it != m->Advanced->end()) {
      return isImperialUnit(it->second) ? "in" : "mm";
    }
  }
  return "mm";
}

void dropUnsetChuckKeys(Json& view) {
  // A missing key is not zero here, so the function can be run on a view that lacks these keys, or
  // run twice, without further effect.
  auto zero = [&](const char* key) {
    auto it = view.find(key);
    return it != view.end() && it->is_number() && it->get<double>() == 0;
  };
  // These two figures stand or fall together: 0 and 0 drops both, while 0 and 120 keeps both, so a
  // real zero is still shown beside its partner. The grip length below is judged alone.
  if (zero("ChuckJawDeadZoneMm") && zero("MinRequiredStockLengthMm")) {
    view.erase("ChuckJawDeadZoneMm");
    view.erase("MinRequiredStockLengthMm");
  }
  if (zero("MinChuckGripLengthMm")) {
    view.erase("MinChuckGripLengthMm");
  }
}

app::SessionPageQuery sessionPageQueryOf(const SessionViewQuery& query) {
  return app::SessionPageQuery{.oneShot = query.OneShot, .gcodeID = query.GCodeID, .solidID = query.SolidID};
}

base::Json SessionView::buildSessionData(const app::Caller& caller, const vexoapi::SessionDetailResponse& detail,
                                         const SessionViewQuery& query) const {
  return buildSessionData(detail, sessions_.LoadSessionPage(caller, detail, sessionPageQueryOf(query)), query);
}

std::size_t SessionView::selectedOf(const vexoapi::SessionDetailResponse& detail, const SessionViewQuery& query) {
  // A named empty list lets both branches of the conditional be references, so the session's
  // solids are not copied just to be searched. Being static, it is built once.
  static const std::vector<vexoapi::SolidDetail> kNoSolids;
  return selectedSolidIndex(detail.Solids ? *detail.Solids : kNoSolids, query.SolidID);
}

// Builds the part of the view that depends on the loaded page and the query. The encoded solids,
// settings and machine list come from addLargeParts, which must run on the result before the
// template sees it.
base::Json SessionView::smallView(const vexoapi::SessionDetailResponse& detail, app::SessionPage& page,
                                  const SessionViewQuery& query, std::size_t selected) const {
  // The G-code result panel, when the page opens with a program.
  bool initialGCode = false;
  std::string initialGCodeHTML;
  if (page.panel) {
    auto html = core_.pages.renderToString("gcode_result.html", panelData(detail.ProcessID, *page.panel));
    // If the panel cannot be rendered, the flag stays false and the text empty, so the session
    // page opens without a panel rather than failing.
    if (html) {
      initialGCode = true;
      initialGCodeHTML = std::move(*html);
    }
  }

  std::optional<vexoapi::PackResponse> shownPack;
  if (page.pack) {
    // Works on a copy, because page.pack is shared and its address is part of the kept page's key:
    // changing the object itself would alter what other pages show under an unchanged address.
    shownPack = *page.pack;
    if (page.packPartLabels) {
      shownPack->AutoScribePartLabels = true;
    }
  }
  const std::optional<vexoapi::PackResponse> pack = populatePackProfiles(std::move(shownPack));
  // Lends a reference that outlives the call when the page has no preferences, so the code below
  // needs no further null checks.
  static const app::UserPreferencesView kNoPreferences;
  const app::UserPreferencesView& prefs = page.preferences ? *page.preferences : kNoPreferences;
  const vexoapi::MachineListResponse* machineList = page.machines.get();
  auto [machineID, machineName] = currentMachineOf(detail, machineList);

  Json view = {
      {"ProcessID", detail.ProcessID},
      {"FileID", detail.FileID},
      {"SelectedSolidIndex", static_cast<std::int64_t>(selected)},
      {"Pack", pack ? parts_->records.of(*pack) : Json()},
      {"SessionMetadata", page.metadata ? *page.metadata : Json::object()},
      {"OneShot", query.OneShot},
      {"InitialGCode", initialGCode},
      {"InitialGCodeHTML", std::move(initialGCodeHTML)},
      {"DevMode", core_.pages.devMode()},
      {"CurrentMachineID", machineID},
      {"CurrentMachineName", machineName},
      {"AvailableSettings", page.availableSettings ? *page.availableSettings : Json()},
      {"UserPreferences", prefs.json},
      {"Preferences", prefs.json},
      {"UserPreferencesJSON", prefs.scriptJSON},
      {"ChuckJawDeadZoneMm", detail.ChuckJawDeadZoneMm},
      {"MinChuckGripLengthMm", detail.MinChuckGripLengthMm},
      {"MinRequiredStockLengthMm", detail.MinRequiredStockLengthMm},
      {"Is2DVector", detail.Is2DVector},
      {"NeedsThicknessPrompt", detail.NeedsThicknessPrompt},
      {"Units", sessionUnitsOf(detail, machineList, machineID)},
      {"UpdateAvailable", false},
  };
  // The three chuck figures are written as numbers first, zeros included, so the unset ones can be
  // removed only once the view is complete.
  dropUnsetChuckKeys(view);
  return view;
}

// Adds the bulky parts to a view from smallView. The parts are copied in, not moved, since they
// may be shared with the cache and other pages.
void SessionView::addLargeParts(base::Json& view, const DetailParts& parts,
                                const vexoapi::SessionDetailResponse& detail,
                                const std::shared_ptr<const vexoapi::MachineListResponse>& machines) const {
  view["Solids"] = parts.solids;
  view["ActiveSolid"] = parts.activeSolid;
  view["ActiveSolidHasOverlay"] = parts.hasOverlay;
  view["Stock"] = parts.stock;
  view["Features"] = parts.features;
  view["CutPreview"] = parts.cutPreview;
  view["RollerKeepOutZonesMm"] = parts.rollerKeepOut;
  // The candidate cut presets stay with the engine's settings: no page
  // script reads them (the cut chart dialog fetches its list when it
  // opens), and they were most of every session page's bytes.
  view["Settings"] = detail.Settings;
  // The reference is to the view's own copy, so erasing the presets leaves the session's detail as
  // it was. Settings that are not an object have no key to erase and pass through unchanged.
  if (Json& settings = view["Settings"]; settings.is_object()) {
    settings.erase("cut_presets");
  }
  view["CollisionWarnings"] = detail.CollisionWarnings;
  view["Machines"] = parts_->machinesOf(machines);
}

// Makes the parts directly instead of through the cache: the detail comes as a plain reference,
// and the cache needs a shared pointer to watch its lifetime.
base::Json SessionView::buildSessionData(const vexoapi::SessionDetailResponse& detail, app::SessionPage page,
                                         const SessionViewQuery& query) const {
  const std::size_t selected = selectedOf(detail, query);
  Json view = smallView(detail, page, query, selected);
  addLargeParts(view, *makeDetailParts(detail, selected), detail, page.machines);
  return view;
}

// Renders session.html from the same two steps as buildSessionData, but takes the parts from the
// cache and gives the renderer a key for keeping the finished page. The selected index is worked
// out once, so the key and the view agree on it.
base::Result<std::shared_ptr<const std::string>> SessionView::renderSessionPage(
    const std::shared_ptr<const vexoapi::SessionDetailResponse>& detail, app::SessionPage page,
    const SessionViewQuery& query) const {
  const std::size_t selected = selectedOf(*detail, query);
  // A page with a program panel shows what the engine made just now: never kept.
  const bool keep = !page.panel;
  std::shared_ptr<const vexoapi::MachineListResponse> machines = page.machines;
  // The page is named by the objects it is made from (each the same object
  // while what it holds is unchanged) and the query's choices.
  Pages::Key key;
  if (keep) {
    // The key uses the resolved index, not the requested id, so an absent solid_id and the first
    // solid's own id lead to the same page. The line breaks keep neighbouring values from running
    // together.
    key.text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", fmt::ptr(detail.get()),
                           fmt::ptr(machines.get()), fmt::ptr(page.preferences.get()), fmt::ptr(page.pack.get()),
                           fmt::ptr(page.availableSettings.get()), fmt::ptr(page.metadata.get()), selected,
                           query.OneShot, page.packPartLabels);
    // An address names an object only while that object lives, so the objects go into the key
    // along with their addresses. Absent ones are skipped: their null address is already in the
    // text and there is nothing to hold.
    for (const std::shared_ptr<const void>& pin :
         {std::shared_ptr<const void>(detail), std::shared_ptr<const void>(machines),
          std::shared_ptr<const void>(page.preferences), std::shared_ptr<const void>(page.pack),
          std::shared_ptr<const void>(page.availableSettings), std::shared_ptr<const void>(page.metadata)}) {
      if (pin) {
        key.pins.push_back(pin);
      }
    }
  }
  // Without a key the page is rendered but not kept. The builder captures the parameters and
  // locals by reference, so it must not be called after this function returns.
  return core_.pages.renderKept("session.html", keep ? &key : nullptr, [&]() -> PageData {
    Json view = smallView(*detail, page, query, selected);
    addLargeParts(view, *parts_->get(detail, selected), *detail, machines);
    return view;
  });
}

// The data of the start page. The changelog is parsed on the first call, and the language makes
// concurrent first calls wait for that one initialisation. If no version was found in it, Releases
// is an empty list.
base::Json SessionView::indexTemplateData(bool isAuth, const std::optional<vexoapi::UserRecord>& user) const {
  // The carried changelog never changes: read once.
  static const ChangelogRelease latest = ParseLatestChangelogRelease(EmbeddedChangelog());
  Json releases = Json::array();
  if (!latest.Version.empty()) {
    // Consecutive items make one list.
    Json blocks = Json::array();
    for (const auto& b : ChangelogNoteBlocks(latest.Notes)) {
      Json spans = Json::array();
      for (const auto& sp : b.Spans) {
        spans.push_back({{"text", sp.Text}, {"code", sp.Code}});
      }
      if (b.kind == ChangelogBlock::Kind::kItem) {
        // The emptiness test must come first, as back() needs an element. Item, item, paragraph,
        // item becomes a list of two, a paragraph and a list of one: any other block ends the
        // running list.
        if (blocks.empty() || blocks.back()["kind"] != "list") {
          blocks.push_back({{"kind", "list"}, {"items", Json::array()}});
        }
        blocks.back()["items"].push_back(std::move(spans));
        continue;
      }
      blocks.push_back({{"kind", b.kind == ChangelogBlock::Kind::kHeading ? "heading" : "paragraph"},
                        {"spans", std::move(spans)}});
    }
    releases.push_back({{"version", latest.Version},
                        {"title", latest.Title},
                        {"notes", latest.Notes},
                        {"blocks", std::move(blocks)}});
  }
  return Json{{"APIURL", core_.engine.baseURL()},
              {"DevMode", core_.pages.devMode()},
              {"IsAuth", isAuth},
              {"User", user ? recordJson(*user) : Json()},
              {"UpdateAvailable", false},
              {"Releases", std::move(releases)}};
}

// Max-Age=0 makes the browser drop the cookie at once. Browsers match cookies by name, domain and
// path, so the name and Path=/ must stay the same as where the cookie is set, or the old one
// remains.
void expireSignInCookie(httplib::Response& res) {
  res.set_header("Set-Cookie", "vexo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

}  // namespace spindrake::server
