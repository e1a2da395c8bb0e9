// What the session page and the start page show besides the engine's
// detail: the program panel, the pack, the machines, the preferences, the
// metadata and the recent sessions. Every lookup degrades to an absent or
// empty value; failures are reported under their tags.

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "app/process_status.h"
#include "app/services.h"
#include "app/session_workflows.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"
#include "vexoapi/record_codec.h"

namespace spindrake::app {

namespace {

constexpr int kDefaultRecentSessions = 10;

// Formats in the machine's local time zone. tm counts years from 1900 and months from 0, so
// tm_year 125, tm_mon 0 and tm_mday 7 give "2025-01-07".
std::string localCalendarDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The panel of a program the page was asked to show (its G-code id).
std::optional<ProgramPanel> storedProgramPanel(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                               const std::string& gcodeID) {
  ProgramPanel p;
  p.gcodeID = gcodeID;
  auto record = client.GetGCodeRecord(ctx, gcodeID);
  // A record counts only when it carries program text or at least one file. Otherwise the raw
  // program is asked for by the same id, and if that is empty too there is no panel.
  const bool usable = record && (!record->GCode.empty() || (record->Files && !record->Files->empty()));
  if (usable) {
    p.gcodeRaw = record->GCode;
    if (record->Files) {
      p.files = *record->Files;
    }
    p.lineCount = record->LineCount;
  } else {
    auto raw = client.GetGCodeRaw(ctx, gcodeID);
    p.gcodeRaw = raw ? std::move(*raw) : std::string();
  }
  if (p.gcodeRaw.empty() && p.files.empty()) {
    return std::nullopt;
  }
  // The engine's own count wins; lines are counted here only when it is 0 and there is text. A
  // program that has files but neither text nor a count keeps 0 lines and so an estimate of 0
  // seconds.
  if (p.lineCount == 0 && !p.gcodeRaw.empty()) {
    p.lineCount = countProgramLines(p.gcodeRaw);
  }
  p.estimatedTimeSeconds = estimatedProgramSeconds(p.lineCount);
  return p;
}

}  // namespace

// The row last written for a process id and when that was. The row is kept without its access
// time, so that a later opening with the same facts compares equal to it.
struct SessionWorkflows::OpenedRecord {
  sessionmeta::SessionRecord record;
  std::chrono::steady_clock::time_point at;
};

// Counts newlines plus one, so "G0\nG1" gives 2 and "G0\nG1\n" gives 3; only an empty program
// gives 0.
std::int64_t countProgramLines(std::string_view program) {
  if (program.empty()) {
    return 0;
  }
  return static_cast<std::int64_t>(std::count(program.begin(), program.end(), '\n')) + 1;
}

double estimatedProgramSeconds(std::int64_t lineCount) {
  return static_cast<double>(lineCount) * kSecondsPerProgramLine;
}

// A value that is not a boolean is passed over, not read as false: with "auto_scribe_part_labels"
// set to "yes" and "autoScribePartLabels" set to true the answer is true. Settings that are not an
// object give false.
bool settingsAskForPartLabels(const base::Json& settings) {
  if (!settings.is_object()) {
    return false;
  }
  // The first spelling that holds a boolean decides, whatever the later
  // ones say.
  for (const char* key : {"auto_scribe_part_labels", "autoScribePartLabels", "AutoScribePartLabels"}) {
    if (auto it = settings.find(key); it != settings.end() && it->is_boolean()) {
      return it->get<bool>();
    }
  }
  return false;
}

// One-shot mode: the program of a single-part session, made at once.
std::optional<ProgramPanel> SessionWorkflows::oneShotPanel(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                                          const vexoapi::SessionDetailResponse& detail) {
  // The post processor is settled before anything is generated. If it cannot be resolved, the run
  // stops here and no program is made with some other post.
  auto post = services_->postProcessors.ResolveCustomPostForSession(ctx, &client, detail.ProcessID, &detail);
  if (!post) {
    services_->stores.recordError("upload:one_shot:resolve_custom_post", post.error());
    return std::nullopt;
  }
  vexoapi::GenerateGCodeOptions opts;
  opts.CustomPostID = post->ID;
  opts.CustomPostSource = post->Source;
  auto made = client.GenerateGCodeWithOptions(ctx, detail.ProcessID, opts);
  if (!made || made->GCodeID.empty()) {
    return std::nullopt;
  }
  ProgramPanel p;
  p.gcodeID = made->GCodeID;
  p.lineCount = made->LineCount;
  // The time is the engine's figure for this run, unlike storedProgramPanel, which works it out
  // from the line count.
  p.estimatedTimeSeconds = made->EstimatedTimeSeconds;
  if (made->Files) {
    p.files = *made->Files;
  }
  // The program already exists at this point, so a failed read of its text still returns a panel
  // with the id, the counts and the files.
  auto raw = client.GetGCodeRaw(ctx, made->GCodeID);
  p.gcodeRaw = raw ? std::move(*raw) : std::string();
  return p;
}

// The pack of stick 0, after the sample's sheet size when one is waiting.
// Asked of the engine on every view: its answer is the only sign that the
// pack changed, and an unchanged one is the object kept from before.
std::shared_ptr<const vexoapi::PackResponse> SessionWorkflows::sessionPack(
    const base::Ctx& ctx, const vexoapi::VexoClient& client, const vexoapi::SessionDetailResponse& detail) {
  if (detail.ProcessID.empty()) {
    return nullptr;
  }
  // Taking the size removes it from the facts, so only one view gets it. The reply to the update
  // is then the pack shown, with no second request; if the update fails, the fetch below supplies
  // the pack instead.
  if (auto size = facts_.TakeSampleSheetSize(detail.ProcessID)) {
    vexoapi::PackUpdateRequest update;
    update.StockTubeLength = size->stockLength;
    update.SheetWidth = size->sheetWidth;
    // Applied once: a failed update is not tried again by a later view.
    if (auto updated = client.UpdatePack(ctx, detail.ProcessID, 0, update)) {
      return std::make_shared<const vexoapi::PackResponse>(std::move(*updated));
    }
  }
  auto fetched = client.getSharedPack(ctx, detail.ProcessID, 0);
  return fetched ? std::move(*fetched) : nullptr;
}

std::shared_ptr<const base::Json> SessionWorkflows::cutPresetCatalogue(const base::Ctx& ctx,
                                                                      const vexoapi::VexoClient& client) {
  static const auto kNone = std::make_shared<const base::Json>();
  // The loader returns null when the settings cannot be read or converted, and the caller then
  // gets the shared kNone value, so the result is never a null pointer.
  auto kept = catalogue_.get("", [&]() -> std::shared_ptr<const base::Json> {
    auto settings = client.GetSettings(ctx);
    if (!settings) {
      return nullptr;
    }
    auto j = vexoapi::ToJSONValue(*settings);
    return j ? std::make_shared<const base::Json>(std::move(*j)) : nullptr;
  });
  return kept ? kept : kNone;
}

std::shared_ptr<const base::Json> SessionWorkflows::pageMetadata(const base::Ctx& ctx, const std::string& processID) {
  // An empty object stands for no metadata, so the page gets an object to read whether the id is
  // blank, the store is unavailable or the read fails.
  static const auto kNone = std::make_shared<const base::Json>(base::Json::object());
  if (processID.empty()) {
    return kNone;
  }
  if (auto kept = metadata_->find(processID)) {
    return kept;
  }
  auto store = services_->stores.MetaStore();
  if (!store) {
    return kNone;
  }
  // The ticket is taken before the store is read and handed back with the value. Taken afterwards,
  // it could make metadata read before a concurrent update look current.
  const auto ticket = metadata_->ticket();
  auto got = (*store)->GetMetadata(ctx, processID);
  if (!got) {
    // A failed read is not kept, so the next page asks the store again.
    services_->stores.recordError("session_meta:get_for_template", got.error());
    return kNone;
  }
  auto value = std::make_shared<const base::Json>(*got);
  metadata_->keep(processID, ticket, value);
  return value;
}

// Only a missing client or a failed detail request is an error here. A finished session gets the
// full page through loadPage; one still in progress gets its detail and, when the engine answers,
// its status.
base::Result<SessionPageLoad> SessionWorkflows::LoadSessionPage(const Caller& caller, const std::string& sessionID,
                                                                const SessionPageQuery& query) {
  auto client = services_->stores.engine().clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  auto detail = client->getSharedProcessDetail(caller.ctx, sessionID, true);
  if (!detail) {
    return base::Fail(detail.error());
  }
  SessionPageLoad out;
  out.detail = std::move(*detail);
  // A blank status is treated as completed, so such a session gets its page and not a progress
  // view.
  if (base::TrimSpace(out.detail->Status).empty() || isCompletedStatus(out.detail->Status)) {
    out.kind = SessionPageLoad::Kind::kPage;
    out.page = loadPage(caller.ctx, *client, *out.detail, query);
    return out;
  }
  // The detail may lack a process id, in which case the id the caller asked with is used for the
  // status.
  const std::string& statusID = out.detail->ProcessID.empty() ? sessionID : out.detail->ProcessID;
  if (auto status = client->GetProcessStatus(caller.ctx, statusID)) {
    out.status = std::move(*status);
  }
  return out;
}

// For a caller that already holds the detail: it skips the detail request and the status check,
// and gives an empty page when there is no client.
SessionPage SessionWorkflows::LoadSessionPage(const Caller& caller, const vexoapi::SessionDetailResponse& detail,
                                              const SessionPageQuery& query) {
  auto client = services_->stores.engine().clientFor(caller);
  if (!client) {
    return SessionPage{};
  }
  return loadPage(caller.ctx, *client, detail, query);
}

SessionPage SessionWorkflows::loadPage(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                       const vexoapi::SessionDetailResponse& detail, const SessionPageQuery& query) {
  RecordSessionOpened(ctx, &detail);
  SessionPage page;
  // An absent list counts as 0 solids, and one-shot mode accepts 0 or 1. A program id in the query
  // comes first, so one-shot generation does not run when a stored program was asked for.
  const std::size_t solids = detail.Solids ? detail.Solids->size() : 0;
  if (!query.gcodeID.empty()) {
    page.panel = storedProgramPanel(ctx, client, query.gcodeID);
  } else if (query.oneShot && !detail.ProcessID.empty() && solids < 2) {
    page.panel = oneShotPanel(ctx, client, detail);
  }
  page.pack = sessionPack(ctx, client, detail);
  page.packPartLabels = settingsAskForPartLabels(detail.Settings);
  page.preferences = UserPreferencesForPage();
  // A shop configuration that was never set up is an ordinary state and leaves the machine list as
  // it was, without a report; other errors are recorded.
  if (auto listed = services_->machines.ListMachinesShared()) {
    page.machines = std::move(*listed);
  } else if (!base::Is(listed.error(), ErrShopConfigNotConfigured)) {
    services_->stores.recordError("render_session:list_machines", listed.error());
  }
  page.availableSettings = cutPresetCatalogue(ctx, client);
  page.metadata = pageMetadata(ctx, detail.ProcessID);
  return page;
}

void SessionWorkflows::RecordSessionOpened(const base::Ctx& ctx, const vexoapi::SessionDetailResponse* detail) {
  if (detail == nullptr || base::TrimSpace(detail->ProcessID).empty()) {
    return;
  }
  auto store = services_->stores.MetaStore();
  if (!store) {
    return;
  }
  sessionmeta::SessionRecord rec;
  rec.ProcessID = detail->ProcessID;
  rec.FileID = detail->FileID;
  // Facts may have been recorded under either id, so the upload name is looked for under the
  // process id and then, if empty, under the file id. It stays empty when neither has one.
  rec.OriginalFilename = facts_.UploadName(detail->ProcessID);
  if (rec.OriginalFilename.empty() && !detail->FileID.empty()) {
    rec.OriginalFilename = facts_.UploadName(detail->FileID);
  }
  // The first solid's profile stands for the whole session; without solids the profile and the
  // count keep their defaults.
  if (detail->Solids && !detail->Solids->empty()) {
    rec.PrimaryProfile = detail->Solids->front().Stock.Profile;
    rec.SolidCount = static_cast<int64_t>(detail->Solids->size());
  }
  rec.Is2DVector = detail->Is2DVector || facts_.Is2DVector(detail->ProcessID);
  // One clock reading for both, so the date and the time never disagree.
  const auto now = std::chrono::system_clock::now();
  rec.CreatedOn = localCalendarDate(now);
  // The same row recorded a moment ago is not asked of the store at all:
  // the store would leave it out too, but only once it had the database,
  // which a page shown over and over would then wait for behind each write.
  const auto at = std::chrono::steady_clock::now();
  if (auto last = opened_->find(rec.ProcessID);
      last && at - last->at < sessionmeta::Store::kAccessCoalesce && last->record == rec) {
    return;
  }
  const auto ticket = opened_->ticket();
  // Only the copy sent to the store gets the access time. If rec had it, each opening would differ
  // from the one kept and the early return above would not be reached.
  sessionmeta::SessionRecord written = rec;
  written.LastAccessedAt = base::FormatRFC3339Nano(now);
  // A failed write returns before keep, so the next opening is not mistaken for a repeat and tries
  // the store again.
  if (auto st = (*store)->RecordSessionAccess(ctx, written); !st) {
    services_->stores.recordError("session_meta:record_opened", st.error());
    return;
  }
  opened_->keep(rec.ProcessID, ticket, std::make_shared<const OpenedRecord>(OpenedRecord{.record = rec, .at = at}));
}

namespace {

std::shared_ptr<const UserPreferencesView> noPreferencesView() {
  // Built once on first use and then shared: default preferences with their JSON, or a default
  // JSON value if the conversion fails.
  static const std::shared_ptr<const UserPreferencesView> kNone = [] {
    UserPreferencesView v;
    auto j = vexoapi::ToJSONValue(v.prefs);
    v.json = j ? std::move(*j) : base::Json();
    return std::make_shared<const UserPreferencesView>(std::move(v));
  }();
  return kNone;
}

}  // namespace

std::shared_ptr<const UserPreferencesView> SessionWorkflows::UserPreferencesForPage() {
  // Read before the preferences, so that a write in between makes the next
  // page read them again.
  auto stamp = services_->preferences.ShopConfigStamp();
  // Without a stamp there is no way to tell whether a kept view is current, so the preferences are
  // read afresh and the result is not kept either.
  if (stamp) {
    std::lock_guard lock(prefsMu_);
    if (auto kept = prefs_.at(*stamp)) {
      return kept;
    }
  }
  // Loaded with prefsMu_ released, so a slow read does not hold up other pages. Two pages may both
  // load the preferences; each stores its view with the stamp it read beforehand.
  auto prefs = services_->preferences.GetUserPreferences();
  if (!prefs) {
    services_->stores.recordError("preferences:template_load", prefs.error());
    return noPreferencesView();
  }
  auto j = vexoapi::ToJSONValue(*prefs);
  if (!j) {
    services_->stores.recordError("preferences:template_marshal", j.error());
    return noPreferencesView();
  }
  // Must come before the next statement, which moves the JSON value into the view.
  std::string script = base::DumpJSONForHTML(*j);
  auto view = std::make_shared<const UserPreferencesView>(
      UserPreferencesView{.prefs = std::move(*prefs), .json = std::move(*j), .scriptJSON = std::move(script)});
  if (stamp) {
    std::lock_guard lock(prefsMu_);
    prefs_ = {.stamp = *stamp, .value = view};
  }
  return view;
}

// The form for page rendering: a count of 0 or less becomes the default of 10, and an error is
// recorded and turned into an empty list. RecentSessions hands the error to its caller instead.
std::vector<vexoapi::RecentSessionSummary> SessionWorkflows::RecentSessionsForPage(const base::Ctx& ctx, int count) {
  if (count <= 0) {
    count = kDefaultRecentSessions;
  }
  auto rows = RecentSessions(ctx, count, "recent_sessions:template_enrich_meta");
  if (!rows) {
    services_->stores.recordError("recent_sessions:template_load", rows.error());
    return {};
  }
  return std::move(*rows);
}

base::Result<std::vector<vexoapi::RecentSessionSummary>> SessionWorkflows::RecentSessions(const base::Ctx& ctx,
                                                                                          int limit,
                                                                                          std::string_view enrichTag) {
  auto rows = services_->sessionStore.ListRecentSessions(ctx, limit);
  if (!rows) {
    return base::Fail(rows.error());
  }
  FinalizeRecentSessions(ctx, *rows, enrichTag);
  return std::move(*rows);
}

base::Result<std::vector<vexoapi::RecentSessionSummary>> SessionWorkflows::SearchRecentSessions(
    const base::Ctx& ctx, std::string_view query, int limit) {
  auto store = services_->stores.MetaStore();
  if (!store) {
    return base::Fail(base::Error(ErrSessionStoreUnavailable));
  }
  // Row by row, so that a broad search builds one list, not two.
  std::vector<vexoapi::RecentSessionSummary> out;
  // Each row is completed in place, label and metadata included, so the result does not go through
  // FinalizeRecentSessions.
  auto st = (*store)->SearchEach(ctx, query, limit, [&](const sessionmeta::SessionRecord& r) {
    vexoapi::RecentSessionSummary& s = out.emplace_back();
    s.ProcessID = r.ProcessID;
    s.FileID = r.FileID;
    s.OriginalFilename = r.OriginalFilename;
    // A row stored without a status is shown as completed.
    s.Status = r.Status.empty() ? "completed" : r.Status;
    s.CreatedAt = r.CreatedAt;
    s.LastAccessedAt = r.LastAccessedAt;
    s.SolidCount = r.SolidCount;
    s.PrimaryProfile = r.PrimaryProfile;
    s.Is2DVector = r.Is2DVector;
    // A session with no recorded access is labelled by its creation time.
    s.LastAccessedLabel = vexoapi::FormatRecentTimestamp(s.LastAccessedAt.empty() ? s.CreatedAt : s.LastAccessedAt);
    s.Metadata = r.Metadata;
    return true;
  });
  // Rows gathered before a failure are discarded; the caller gets either the whole result or the
  // error.
  if (!st) {
    return base::Fail(st.error());
  }
  return out;
}

void SessionWorkflows::FinalizeRecentSessions(const base::Ctx& ctx, std::vector<vexoapi::RecentSessionSummary>& list,
                                              std::string_view tag) {
  // Labels are filled in before the store is asked for, so the list has them even when the store
  // is unavailable. A label already present is left as it is.
  for (auto& s : list) {
    if (s.LastAccessedLabel.empty()) {
      s.LastAccessedLabel = vexoapi::FormatRecentTimestamp(s.LastAccessedAt.empty() ? s.CreatedAt : s.LastAccessedAt);
    }
  }
  auto store = services_->stores.MetaStore();
  if (!store) {
    return;
  }
  // Enrichment is optional: on failure the error goes under the caller's tag and the caller still
  // has its list.
  if (auto st = (*store)->EnrichRecentSessions(ctx, list); !st) {
    services_->stores.recordError(tag, st.error());
  }
}

}  // namespace spindrake::app
