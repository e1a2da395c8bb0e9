// The session page's view model and what the pages show of the shop.

#include "server/session_view.h"

#include <httplib.h>

#include <algorithm>
#include <any>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "app/services.h"
#include "base/ctx.h"
#include "base/form.h"
#include "base/text_space.h"
#include "server/changelog.h"
#include "server/display_format.h"
#include "server/request_safety.h"
#include "server/server.h"
#include "server/session_store_access.h"
#include "sessionmeta/store.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/client.h"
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

constexpr std::string_view kBuiltInDefaultMachineID = "mach_simcnc_default";
// Seconds assumed for each program line, which is 20 lines a second.
constexpr double kSecondsPerProgramLine = 0.05;
constexpr int kDefaultRecentSessions = 10;

// A record that cannot be encoded becomes JSON null, so one bad record does not stop the page from
// being built.
template <class T>
Json jsonOf(const T& record) {
  auto j = vexoapi::ToJSONValue(record);
  return j ? std::move(*j) : Json();
}

// Keeps one entry for each record, null where encoding failed, so positions in the JSON list match
// those in the vector; SelectedSolidIndex relies on this. An empty vector gives [] and not null.
template <class T>
Json jsonListOf(const std::vector<T>& records) {
  Json out = Json::array();
  for (const T& r : records) {
    out.push_back(jsonOf(r));
  }
  return out;
}

// The result points into the caller's list and is valid only as long as that list is. Null means
// there is no list or no machine with this id.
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

// The sheet size a sample upload left for its first page: a pair of
// numbers, in whichever form the upload stored it.
std::optional<std::pair<double, double>> sheetSizeOf(const std::any& v) {
  if (const auto* p = std::any_cast<std::pair<double, double>>(&v)) {
    return *p;
  }
  if (const auto* a = std::any_cast<std::array<double, 2>>(&v)) {
    return std::make_pair((*a)[0], (*a)[1]);
  }
  // Unlike the pair and the array, a vector can have any length; only one of exactly two numbers
  // counts as a size.
  if (const auto* l = std::any_cast<std::vector<double>>(&v); l != nullptr && l->size() == 2) {
    return std::make_pair((*l)[0], (*l)[1]);
  }
  return std::nullopt;
}

// The G-code result panel's view model.
struct GCodePanel {
  std::string GCodeID;
  std::int64_t LineCount = 0;
  double EstimatedTimeSeconds = 0;
  std::string GCodeRaw;
  std::vector<vexoapi::GCodeFileDetail> Files;
};

Json panelData(const std::string& processID, const GCodePanel& p) {
  return Json{{"ProcessID", processID},
              {"GCodeID", p.GCodeID},
              {"LineCount", p.LineCount},
              {"EstimatedTimeSeconds", p.EstimatedTimeSeconds},
              {"GCodeRaw", p.GCodeRaw},
              {"Files", jsonListOf(p.Files)},
              {"HasMultipleFiles", p.Files.size() > 1}};
}

// The panel of a program the page was asked to show (its G-code id).
std::optional<GCodePanel> storedProgramPanel(const vexoapi::VexoClient& client, const std::string& gcodeID) {
  GCodePanel p;
  p.GCodeID = gcodeID;
  auto record = client.GetGCodeRecord(gcodeID);
  // A record with neither text nor files has nothing to show, so it is treated like a failed fetch
  // and the raw program is asked for instead.
  const bool usable = record && (!record->GCode.empty() || (record->Files && !record->Files->empty()));
  if (usable) {
    p.GCodeRaw = record->GCode;
    if (record->Files) {
      p.Files = *record->Files;
    }
    p.LineCount = record->LineCount;
  } else {
    auto raw = client.GetGCodeRaw(gcodeID);
    p.GCodeRaw = raw ? std::move(*raw) : std::string();
  }
  if (p.GCodeRaw.empty() && p.Files.empty()) {
    return std::nullopt;
  }
  // The count is derived only when the record gave none and there is text to count. A record with
  // files alone keeps 0, and its estimate is then 0 seconds too.
  if (p.LineCount == 0 && !p.GCodeRaw.empty()) {
    p.LineCount = countProgramLines(p.GCodeRaw);
  }
  p.EstimatedTimeSeconds = estimatedProgramSeconds(p.LineCount);
  return p;
}

// One-shot mode: the program of a single-part session, made at once.
std::optional<GCodePanel> oneShotPanel(Server& server, const vexoapi::VexoClient& client,
                                       const vexoapi::SessionDetailResponse& detail) {
  // The custom post is resolved first because its id and source go into the generation request. If
  // that fails, no program is made and the page opens without a panel.
  auto post = server.ensureServices()->ResolveCustomPostForSession(&client, detail.ProcessID, &detail);
  if (!post) {
    server.recordDiagError("upload:one_shot:resolve_custom_post", post.error());
    return std::nullopt;
  }
  vexoapi::GenerateGCodeOptions opts;
  opts.CustomPostID = post->ID;
  opts.CustomPostSource = post->Source;
  auto made = client.GenerateGCodeWithOptions(base::Ctx::Background(), detail.ProcessID, opts);
  if (!made || made->GCodeID.empty()) {
    return std::nullopt;
  }
  GCodePanel p;
  p.GCodeID = made->GCodeID;
  p.LineCount = made->LineCount;
  p.EstimatedTimeSeconds = made->EstimatedTimeSeconds;
  if (made->Files) {
    p.Files = *made->Files;
  }
  // The program already exists at this point, so failing to fetch its text still returns the
  // panel, with its id, counts and files but empty text.
  auto raw = client.GetGCodeRaw(made->GCodeID);
  p.GCodeRaw = raw ? std::move(*raw) : std::string();
  return p;
}

// The pack of stick 0, after the sample's sheet size when one is waiting.
std::optional<vexoapi::PackResponse> sessionPack(Server& server, const vexoapi::VexoClient& client,
                                                 const vexoapi::SessionDetailResponse& detail) {
  std::optional<vexoapi::PackResponse> pack;
  if (detail.ProcessID.empty()) {
    return pack;
  }
  const std::string key = "sample_sheet_size:" + detail.ProcessID;
  // Taken out in one step, so that two first views cannot both apply it.
  if (auto cached = server.fileCache().LoadAndDelete(key)) {
    // The entry has already left the cache, and one in an unknown form is not put back. The pack
    // is then simply fetched below.
    if (auto size = sheetSizeOf(*cached)) {
      vexoapi::PackUpdateRequest update;
      update.StockTubeLength = size->first;
      update.SheetWidth = size->second;
      // The update answers with the new pack, so no separate fetch is needed after success. After
      // a failure pack is still unset and the current one is fetched.
      auto updated = client.UpdatePack(detail.ProcessID, 0, update);
      if (updated) {
        pack = std::move(*updated);
      } else {
        // Kept for the next view rather than lost with a failed call.
        server.fileCache().Store(key, std::move(*cached));
      }
    }
  }
  if (!pack) {
    auto fetched = client.GetPack(detail.ProcessID, 0);
    if (fetched) {
      pack = std::move(*fetched);
    }
  }
  // The setting can only turn labels on; a pack that already has them keeps them when the setting
  // is missing or false.
  if (pack && settingsAskForPartLabels(detail.Settings)) {
    pack->AutoScribePartLabels = true;
  }
  return server.populatePackProfiles(std::move(pack));
}

}  // namespace

// one_shot must be exactly "true"; "1" or "TRUE" leaves the mode off. SolidID is set only when the
// field is present, so an absent field stays distinct from an empty one, although
// selectedSolidIndex gives the first solid for both.
SessionViewQuery sessionViewQueryOf(const httplib::Request& req) {
  const base::FormValues q = queryValues(req);
  SessionViewQuery out;
  out.OneShot = base::FormValue(q, "one_shot") == "true";
  out.GCodeID = base::FormValue(q, "gcode_id");
  if (base::hasFormField(q, {"solid_id"})) {
    out.SolidID = base::FormValue(q, "solid_id");
  }
  return out;
}

// Counts newlines, plus one for a last line that has no newline. "G0\nG1" has one newline and
// gives 2; "G0\nG1\n" has two and also gives 2. The empty check must come first, since back()
// needs at least one character.
std::int64_t countProgramLines(std::string_view program) {
  if (program.empty()) {
    return 0;
  }
  const auto n = static_cast<std::int64_t>(std::count(program.begin(), program.end(), '\n'));
  return program.back() == '\n' ? n : n + 1;
}

// A rough figure from length alone: 1200 lines give 1200 * 0.05 = 60 seconds. Stored programs use
// it; one-shot programs carry the engine's own estimate.
double estimatedProgramSeconds(std::int64_t lineCount) {
  return static_cast<double>(lineCount) * kSecondsPerProgramLine;
}

// An absent, empty or unknown id selects the first solid. The result is 0 for an empty list as
// well, so a caller must check that there are solids before indexing with it.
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

// Any one of the three spellings is enough, and only a JSON true counts, not "true" or 1. A false
// does not end the search: with auto_scribe_part_labels false and AutoScribePartLabels true the
// answer is true.
bool settingsAskForPartLabels(const Json& settings) {
  if (!settings.is_object()) {
    return false;
  }
  for (const char* key : {"auto_scribe_part_labels", "autoScribePartLabels", "AutoScribePartLabels"}) {
    auto it = settings.find(key);
    if (it != settings.end() && it->is_boolean() && it->get<bool>()) {
      return true;
    }
  }
  return false;
}

// "unit" is preferred over "units", but an empty or non-string "unit" is passed over. The text is
// returned as written; sessionUnitsOf turns it into "in" or "mm".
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

// The session's own id and name come first. A missing id is taken from the list's default, and the
// built-in id is used only when there is no list at all. A missing name is looked up by the id
// just chosen, then taken from the first listed machine, and stays empty without one.
std::pair<std::string, std::string> currentMachineOf(const vexoapi::SessionDetailResponse& detail,
                                                     const vexoapi::MachineListResponse* machines) {
  std::string id = detail.MachineID;
  if (id.empty()) {
    id = machines != nullptr ? machines->DefaultMachineID : std::string(kBuiltInDefaultMachineID);
  }
  std::string name = detail.MachineName;
  if (name.empty()) {
    if (const auto* m = listedMachine(machines, id)) {
      name = m->Name;
    } else if (machines != nullptr && machines->Machines && !machines->Machines->empty()) {
      name = machines->Machines->front().Name;
    }
  }
  return {std::move(id), std::move(name)};
}

// Sources are tried in order: the session's units, its settings, the current machine's "units"
// entry, then "mm". The first non-empty text decides even when it is not an imperial unit: a
// session saying "mm" on an inch machine gives "mm" without the machine being looked at.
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

// The dead zone and the required stock length are dropped only as a pair. With a dead zone of 0
// and a required length of 120 both keys stay, so the zero is shown beside the value it belongs
// with. The grip length is judged alone. A missing or non-numeric key does not count as zero.
void dropUnsetChuckKeys(Json& view) {
  auto zero = [&](const char* key) {
    auto it = view.find(key);
    return it != view.end() && it->is_number() && it->get<double>() == 0;
  };
  if (zero("ChuckJawDeadZoneMm") && zero("MinRequiredStockLengthMm")) {
    view.erase("ChuckJawDeadZoneMm");
    view.erase("MinRequiredStockLengthMm");
  }
  if (zero("MinChuckGripLengthMm")) {
    view.erase("MinChuckGripLengthMm");
  }
}

base::Json buildSessionData(Server& server, const vexoapi::SessionDetailResponse& detail,
                            const vexoapi::VexoClient& client, const httplib::Request& req) {
  return buildSessionData(server, detail, client, sessionViewQueryOf(req));
}

// Gathers everything the session template reads into one JSON object. Most sources are optional: a
// failed program, pack, machine list, settings or metadata fetch leaves a null, empty or fallback
// value under its key, so the page can still be rendered. Calls run in sequence, and some change
// state: opening is recorded, one-shot mode generates a program, and a waiting sheet size is
// applied to the pack.
base::Json buildSessionData(Server& server, const vexoapi::SessionDetailResponse& detail,
                            const vexoapi::VexoClient& client, const SessionViewQuery& query) {
  recordSessionOpened(server, base::Ctx::Background(), &detail);

  // A static empty list gives the reference below something lasting to bind to when the session
  // has no solids, without copying the list when it has.
  static const std::vector<vexoapi::SolidDetail> kNoSolids;
  const std::vector<vexoapi::SolidDetail>& solids = detail.Solids ? *detail.Solids : kNoSolids;

  // The G-code result panel, when the page opens with a program.
  std::optional<GCodePanel> panel;
  // A program id in the query wins over one-shot mode, even if that program turns out to have
  // nothing to show. One-shot generation is skipped for two or more solids.
  if (!query.GCodeID.empty()) {
    panel = storedProgramPanel(client, query.GCodeID);
  } else if (query.OneShot && !detail.ProcessID.empty() && solids.size() < 2) {
    panel = oneShotPanel(server, client, detail);
  }
  bool initialGCode = false;
  std::string initialGCodeHTML;
  if (panel) {
    // The flag and the HTML are set together, so InitialGCode is true only when the panel was
    // really rendered.
    auto html = server.renderToString("gcode_result.html", panelData(detail.ProcessID, *panel));
    if (html) {
      initialGCode = true;
      initialGCodeHTML = std::move(*html);
    }
  }

  // The selected solid. Without solids there is no active solid; the stock
  // is then an empty record rather than none, so that a template reading a
  // field of it finds nothing instead of failing the whole page.
  const std::size_t selected = selectedSolidIndex(solids, query.SolidID);
  Json activeSolid;
  Json stock = Json::object();
  Json features = Json::array();
  Json cutPreview = Json::array();
  bool hasOverlay = false;
  // selected is 0 for an empty list too, so this check has to guard the indexing.
  if (!solids.empty()) {
    const vexoapi::SolidDetail& s = solids[selected];
    activeSolid = jsonOf(s);
    stock = jsonOf(s.Stock);
    if (s.Features) {
      features = jsonListOf(*s.Features);
      for (const auto& f : *s.Features) {
        // One feature with a non-blank overlay id is enough, and only the selected solid's
        // features are looked at.
        if (!base::TrimSpace(f.TubeWrapOverlayID).empty()) {
          hasOverlay = true;
        }
      }
    }
    if (s.CutPreview) {
      cutPreview = jsonListOf(*s.CutPreview);
    }
  }

  const std::optional<vexoapi::PackResponse> pack = sessionPack(server, client, detail);

  auto [prefs, prefsJSON] = resolveUserPreferencesForTemplate(server, client);
  const Json prefsValue = jsonOf(prefs);

  std::optional<vexoapi::MachineListResponse> machines;
  // A shop without a configuration is an expected state and is not recorded; other failures are.
  // In both cases the list stays unset, and the machine and unit lookups below fall back on the
  // session's own data.
  if (auto listed = server.ensureServices()->ListMachines(&client)) {
    machines = std::move(*listed);
  } else if (!base::Is(listed.error(), app::ErrShopConfigNotConfigured)) {
    server.recordDiagError("render_session:list_machines", listed.error());
  }
  const vexoapi::MachineListResponse* machineList = machines ? &*machines : nullptr;
  auto [machineID, machineName] = currentMachineOf(detail, machineList);

  // Stays null when the settings cannot be fetched.
  Json availableSettings;
  if (auto settings = client.GetSettings()) {
    availableSettings = jsonOf(*settings);
  }

  // Stays an empty object without a store, a process id or a successful read, so the template has
  // an object to look fields up in.
  Json metadata = Json::object();
  if (auto store = ensureMetaStore(server); store && !detail.ProcessID.empty()) {
    auto got = store->GetMetadata(base::Ctx::Background(), detail.ProcessID);
    if (!got) {
      server.recordDiagError("session_meta:get_for_template", got.error());
    } else {
      metadata = *got;
    }
  }

  // Locals that are not needed again are moved in. machineID is copied, because the Units entry
  // further down still reads it. Machines is null without a list but [] for an empty one, and the
  // preferences appear under two keys with the same value.
  Json view = {
      {"ProcessID", detail.ProcessID},
      {"FileID", detail.FileID},
      {"Solids", jsonListOf(solids)},
      {"ActiveSolid", std::move(activeSolid)},
      {"ActiveSolidHasOverlay", hasOverlay},
      {"Stock", std::move(stock)},
      {"Features", std::move(features)},
      {"CutPreview", std::move(cutPreview)},
      {"SelectedSolidIndex", static_cast<std::int64_t>(selected)},
      {"Pack", pack ? jsonOf(*pack) : Json()},
      {"Settings", detail.Settings},
      {"SessionMetadata", std::move(metadata)},
      {"OneShot", query.OneShot},
      {"InitialGCode", initialGCode},
      {"InitialGCodeHTML", std::move(initialGCodeHTML)},
      {"DevMode", server.devMode()},
      {"Machines", machines && machines->Machines ? jsonListOf(*machines->Machines) : Json()},
      {"CurrentMachineID", machineID},
      {"CurrentMachineName", machineName},
      {"AvailableSettings", std::move(availableSettings)},
      {"UserPreferences", prefsValue},
      {"Preferences", prefsValue},
      {"UserPreferencesJSON", std::move(prefsJSON)},
      {"ChuckJawDeadZoneMm", detail.ChuckJawDeadZoneMm},
      {"MinChuckGripLengthMm", detail.MinChuckGripLengthMm},
      {"MinRequiredStockLengthMm", detail.MinRequiredStockLengthMm},
      {"RollerKeepOutZonesMm", jsonListOf(detail.RollerKeepOutZonesMm)},
      {"CollisionWarnings", detail.CollisionWarnings},
      {"Is2DVector", detail.Is2DVector},
      {"NeedsThicknessPrompt", detail.NeedsThicknessPrompt},
      {"Units", sessionUnitsOf(detail, machineList, machineID)},
      {"UpdateAvailable", false},
  };
  // Runs last because it looks at the chuck values as they stand in the finished object.
  dropUnsetChuckKeys(view);
  return view;
}

base::Json indexTemplateData(Server& server, bool isAuth, const std::optional<vexoapi::UserRecord>& user) {
  // The carried changelog never changes: read once.
  static const ChangelogRelease latest = ParseLatestChangelogRelease(EmbeddedChangelog());
  Json releases = Json::array();
  if (!latest.Version.empty()) {
    // The three key and value pairs form one object, so the list has a single release; without a
    // version it stays [].
    releases.push_back({{"version", latest.Version}, {"title", latest.Title}, {"notes", latest.Notes}});
  }
  return Json{{"APIURL", server.client() ? server.client()->BaseURL : std::string()},
              {"DevMode", server.devMode()},
              {"IsAuth", isAuth},
              {"User", user ? jsonOf(*user) : Json()},
              {"UpdateAvailable", false},
              {"Releases", std::move(releases)}};
}

// Max-Age=0 makes the browser discard the cookie at once. A browser matches cookies by name,
// domain and path, so the name and Path here must equal those the cookie was set with.
void expireSignInCookie(httplib::Response& res) {
  res.set_header("Set-Cookie", "vexo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// Returns the preferences as a record and as JSON text for the page. If loading or encoding fails,
// both fall back together to a default record and "{}", so the caller needs no error path and the
// two forms do not contradict each other.
std::pair<vexoapi::PreferencesResponse, std::string> resolveUserPreferencesForTemplate(
    Server& server, const vexoapi::VexoClient& client) {
  auto prefs = server.ensureServices()->GetUserPreferences(&client);
  if (!prefs) {
    server.recordDiagError("preferences:template_load", prefs.error());
    return {vexoapi::PreferencesResponse{}, "{}"};
  }
  auto j = vexoapi::ToJSONValue(*prefs);
  if (!j) {
    server.recordDiagError("preferences:template_marshal", j.error());
    return {vexoapi::PreferencesResponse{}, "{}"};
  }
  return {std::move(*prefs), base::DumpJSONForHTML(*j)};
}

// A count of zero or less means the default of 10. A failed listing is recorded and gives an empty
// list; a failure while adding metadata still returns the rows.
std::vector<vexoapi::RecentSessionSummary> resolveRecentSessionsForTemplate(Server& server,
                                                                            const vexoapi::VexoClient& /*client*/,
                                                                            int count) {
  if (count <= 0) {
    count = kDefaultRecentSessions;
  }
  auto rows = server.ensureServices()->ListRecentSessions(base::Ctx::Background(), count);
  if (!rows) {
    server.recordDiagError("recent_sessions:template_load", rows.error());
    return {};
  }
  finalizeRecentSessions(server, base::Ctx::Background(), *rows, "recent_sessions:template_enrich_meta");
  return std::move(*rows);
}

}  // namespace spindrake::server
