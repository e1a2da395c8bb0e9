// Snapshot persistence and re-hydration: after a change the engine's
// snapshot is stored with a summary of it; when the engine has forgotten a
// session, the stored snapshot goes back to it completed with the files,
// machine, cut presets and preferences it needs to rebuild the session.

#include "app/hydration.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "app/app_stores.h"
#include "app/session_store.h"
#include "app/shop_config_services.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text_space.h"
#include "sessionmeta/path_guard.h"
#include "vexoapi/client.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::app {

using base::Fail;
using base::Json;
using base::Quote;

namespace {


// Exactly the four characters JSON allows between tokens, whatever the locale.
bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves i itself forward and may leave it at t.size(), so callers check the bound before they read
// t[i].
void skipWS(std::string_view t, size_t& i) {
  while (i < t.size() && isWS(t[i])) {
    ++i;
  }
}

// The end of the string starting at t[i] == '"' (one past the closing quote).
size_t stringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // The character after a backslash is stepped over unread, so an escaped quote does not end the
    // string. For "a\"b" the scan skips the quote at index 3, stops at the one at index 5 and
    // returns 6.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the (already validated) value starting at t[i].
size_t valueEnd(std::string_view t, size_t i) {
  if (t[i] == '"') {
    return stringEnd(t, i);
  }
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves braces and brackets alike, which is enough because validated text closes
    // them in the right order.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      // Strings are jumped over whole, so brackets inside them are not counted: in {"a":"}"} the
      // brace at index 6 is passed over and the result is 9.
      if (c == '"') {
        i = stringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          return i + 1;
        }
      }
      ++i;
    }
    return t.size();
  }
  // Numbers, true, false and null have no closing mark; they run up to whitespace, a comma or the
  // closer of the surrounding value.
  while (i < t.size() && !isWS(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') {
    ++i;
  }
  return i;
}

// Takes the type test as a pointer to a Json member function, so that one helper serves strings
// and booleans.
bool nullOr(const Json& v, bool (Json::*is)() const noexcept) { return v.is_null() || (v.*is)(); }

// Whether `doc` decodes against the snapshot summary shape: every known key
// holds null or a value of its type.
bool matchesSummaryShape(const Json& doc) {
  for (const char* k : {"file_id", "fileId", "original_filename", "originalFilename", "primary_profile",
                        "primaryProfile", "status", "process_id", "processId"}) {
    if (auto it = doc.find(k); it != doc.end() && !nullOr(*it, &Json::is_string)) {
      return false;
    }
  }
  for (const char* k : {"is_2d_vector", "is2DVectorSession", "is_sample", "isSample"}) {
    if (auto it = doc.find(k); it != doc.end() && !nullOr(*it, &Json::is_boolean)) {
      return false;
    }
  }
  if (auto it = doc.find("solid_count"); it != doc.end() && !it->is_null()) {
    // An unsigned value also counts as an integer in the check below, so one too large for int64_t
    // has to be turned away here, before it could wrap to a negative count.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    // A fractional form such as 3.0 is not an integer here and fails the whole document.
    if (!it->is_number_integer()) {
      return false;
    }
  }
  for (const char* k : {"solidProfiles", "solid_profiles"}) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) {
      continue;
    }
    if (!it->is_object()) {
      return false;
    }
    for (const auto& v : *it) {
      if (!nullOr(v, &Json::is_string)) {
        return false;
      }
    }
  }
  for (const char* k : {"file_paths", "filePaths"}) {
    // The paths have a decoder of their own, so the value is turned back into text and the
    // decoder's verdict decides.
    if (auto it = doc.find(k); it != doc.end() && !sessionmeta::UnmarshalFilePaths(base::DumpJSON(*it))) {
      return false;
    }
  }
  return true;
}

// The first of the keys whose string value is not blank, trimmed.
std::string firstText(const Json& doc, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_string()) {
      std::string v = base::TrimmedCopy(it->get_ref<const std::string&>());
      if (!v.empty()) {
        return v;
      }
    }
  }
  return {};
}

// The first key that holds a boolean decides, even when it is false: with is_sample false and
// isSample true the answer is false. Null or missing keys are passed over.
bool firstFlag(const Json& doc, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_boolean()) {
      return it->get<bool>();
    }
  }
  return false;
}

// A missing key gives an empty text and a null gives "null"; the timestamp and counting helpers
// treat both as no value.
std::string rawOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? std::string() : base::DumpJSON(*it);
}

// Counts the members of an object only; an array under the key gives 0, as does a missing key.
int64_t countEntries(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? static_cast<int64_t>(it->size()) : 0;
}

// Uses the same format as the numeric timestamps converted below, so that generated and converted
// times look alike in the stored row.
std::string nowStamp() { return base::FormatRFC3339Nano(std::chrono::system_clock::now()); }

}  // namespace

// Splits an object into its members while keeping the text of each value as written, so that
// number spellings and nested layout survive. Keys come out decoded. Order and duplicates are
// kept: {"a": 1.0, "a": 2} gives ("a", "1.0") and ("a", "2"). Anything but a JSON object gives
// nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> rawJSONObjectMembers(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  // The text is valid JSON from here on, so the scan only finds boundaries.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  skipWS(text, i);
  ++i;  // '{'
  skipWS(text, i);
  while (i < text.size() && text[i] != '}') {
    size_t keyEnd = stringEnd(text, i);
    // The key is parsed on its own to resolve its escapes, so that differently escaped spellings
    // of one key compare equal.
    auto key = base::ParseJSON(text.substr(i, keyEnd - i));
    i = keyEnd;
    skipWS(text, i);
    ++i;  // ':'
    skipWS(text, i);
    size_t end = valueEnd(text, i);
    out.emplace_back(key && key->is_string() ? key->get<std::string>() : std::string(),
                     std::string(text.substr(i, end - i)));
    i = end;
    skipWS(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      skipWS(text, i);
    }
  }
  return out;
}

// The number of elements or members in a JSON text: ["a","b"] gives 2 and {"x":1} gives 1.
// Scalars, blank text and invalid JSON give 0.
int countJSONCollection(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  // Looking at the first character spares a parse for texts that cannot be a collection.
  if (t.empty() || (t.front() != '[' && t.front() != '{')) {
    return 0;
  }
  auto v = base::ParseJSON(t);
  if (!v || !(v->is_array() || v->is_object())) {
    return 0;
  }
  return static_cast<int>(v->size());
}

// Returns the first candidate that yields a time, or an empty text when none does. Strings come
// back trimmed but are not checked to be dates; numbers are read as seconds and formatted.
std::string parseSnapshotTimestamp(const std::vector<std::string_view>& candidates) {
  // 2001-01-01T00:00:00Z: small numbers count from there, as Apple clocks do.
  constexpr double kReferenceEpoch = 978307200;
  // Beyond this the instant no longer fits the nanosecond clock.
  constexpr double kMaxSeconds = 9.2e9;
  for (std::string_view c : candidates) {
    std::string_view t = base::TrimSpace(c);
    if (t.empty() || t == "null") {
      continue;
    }
    auto v = base::ParseJSON(t);
    if (!v) {
      continue;
    }
    if (v->is_string()) {
      std::string s = base::TrimmedCopy(v->get_ref<const std::string&>());
      if (!s.empty()) {
        return s;
      }
      continue;
    }
    if (!v->is_number()) {
      continue;
    }
    double x = v->get<double>();
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // numbers.
    if (!(x > 0) || !std::isfinite(x)) {
      continue;
    }
    // Example: 700000000 is below the bound and becomes 1678307200, which is 2023-03-08T20:26:40Z;
    // 1700000000 is taken as Unix seconds unchanged.
    if (x < 1e9) {
      x += kReferenceEpoch;
    }
    // 9.2e9 seconds are 9.2e18 nanoseconds, just under the int64_t maximum of about 9.223e18. A
    // value in milliseconds, such as 1700000000000, is passed over here rather than overflowing.
    if (x >= kMaxSeconds) {
      continue;
    }
    double whole = 0;
    // Whole and fractional seconds are converted apart, so the whole part stays exact:
    // 1700000000.25 becomes 1700000000 s and 250000000 ns.
    double frac = std::modf(x, &whole);
    auto ns = std::chrono::seconds(static_cast<int64_t>(whole)) +
              std::chrono::nanoseconds(static_cast<int64_t>(frac * 1e9));
    return base::FormatRFC3339Nano(base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(ns)));
  }
  return {};
}

// Builds the row stored beside a snapshot and does not report failure. The id, the current time
// and the status "completed" are set first, so a snapshot that cannot be read still gets a usable
// row.
SnapshotSummary extractSnapshotSummary(std::string_view processID, std::string_view snapshot) {
  SnapshotSummary out;
  auto& r = out.record;
  r.ProcessID = std::string(processID);
  r.LastAccessedAt = nowStamp();
  r.Status = "completed";
  auto parsed = base::ParseJSON(snapshot);
  // The shape is checked as a whole before a field is taken: one known key of the wrong type
  // leaves the defaults rather than a half-filled row.
  if (!parsed || !parsed->is_object() || !matchesSummaryShape(*parsed)) {
    return out;
  }
  const Json& doc = *parsed;
  r.FileID = firstText(doc, {"file_id", "fileId"});
  r.OriginalFilename = firstText(doc, {"original_filename", "originalFilename"});
  r.PrimaryProfile = firstText(doc, {"primary_profile", "primaryProfile"});
  if (auto it = doc.find("solid_count"); it != doc.end() && it->is_number_integer()) {
    r.SolidCount = it->get<int64_t>();
  }
  // A missing or zero count is worked out from the collections instead, profiles before id lists.
  // With no solid_count and two entries in solidProfiles the count is 2, and the id lists are not
  // looked at.
  if (r.SolidCount == 0) {
    if (int64_t n = countEntries(doc, "solidProfiles"); n > 0) {
      r.SolidCount = n;
    } else if (int64_t m = countEntries(doc, "solid_profiles"); m > 0) {
      r.SolidCount = m;
    } else {
      r.SolidCount = countJSONCollection(rawOf(doc, "solid_feature_ids"));
      if (r.SolidCount == 0) {
        r.SolidCount = countJSONCollection(rawOf(doc, "solidFeatureIds"));
      }
    }
  }
  r.Is2DVector = firstFlag(doc, {"is_2d_vector", "is2DVectorSession"});
  r.IsSample = firstFlag(doc, {"is_sample", "isSample"});
  if (std::string s = firstText(doc, {"status"}); !s.empty()) {
    r.Status = s;
  }
  const std::string createdA = rawOf(doc, "created_at"), createdB = rawOf(doc, "createdAt");
  r.CreatedAt = parseSnapshotTimestamp({createdA, createdB});
  const std::string accessedA = rawOf(doc, "last_accessed_at"), accessedB = rawOf(doc, "updatedAt");
  // Only a usable time replaces the current time set above, so the field is not left blank.
  if (std::string t = parseSnapshotTimestamp({accessedA, accessedB}); !t.empty()) {
    r.LastAccessedAt = t;
  }
  // The first spelling with a value other than null decides; the second is not consulted after it,
  // even if the first could not be decoded.
  for (const char* k : {"file_paths", "filePaths"}) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) {
      continue;
    }
    if (auto p = sessionmeta::UnmarshalFilePaths(base::DumpJSON(*it))) {
      out.paths = p->Normalize();
    }
    break;
  }
  // Comes after the paths are decoded, because they are the second source for the name.
  if (r.OriginalFilename.empty()) {
    r.OriginalFilename = out.paths.OriginalFilename;
  }
  return out;
}

// ---- SessionStore ----

SessionStore::SessionStore(const Deps& deps)
    : stores_(deps.stores), machines_(deps.machines), cutCharts_(deps.cutCharts), preferences_(deps.preferences) {}

// Installs the hook through which the client asks for a session to be restored from the store. A
// null client is ignored.
void SessionStore::ConfigureClientHydrator(const std::shared_ptr<vexoapi::VexoClient>& client,
                                           std::weak_ptr<const void> alive) {
  if (!client) {
    return;
  }
  // Weak references: the client outlives requests, the services hold the
  // client, and neither may keep the other alive through this hook.
  std::weak_ptr<vexoapi::VexoClient> target = client;
  // The raw `this` is usable only while `alive` can be locked, so the caller must pass a reference
  // that expires no later than this store.
  client->Hydrator = [this, alive = std::move(alive), target](const base::Ctx& ctx,
                                                              const std::string& processID) -> base::Status {
    // Holding both locked pointers as locals keeps the services and the client in being until the
    // hydration below returns.
    auto services = alive.lock();
    auto bound = target.lock();
    if (!services) {
      return Fail("session services are closed");
    }
    return HydrateSessionFromStore(ctx, bound.get(), processID);
  };
}

// Waits until no one else holds this session's pack, then returns an opaque handle. The lock lasts
// until the last copy of the handle is gone, and the handle calls back into this store on release,
// so the store must outlive it.
std::shared_ptr<void> SessionStore::LockSessionPack(const std::string& processID) {
  // Whatever was made of the pack before or while it is held (a batch
  // export switches it and back) is told to go on both sides. The guard
  // cannot move, so it is built in place.
  struct Held {
    SessionStore* owner;
    std::string id;
    std::unique_ptr<KeyedMutex::Guard> guard;
    ~Held() {
      // The lock is released before the listeners are told, so a listener that needs the pack does
      // not find it held by this handle.
      guard.reset();
      owner->sessionChanged(id);
    }
  };
  std::shared_ptr<Held> held(
      new Held{this, processID, std::unique_ptr<KeyedMutex::Guard>(new KeyedMutex::Guard(packMu_.Lock(processID)))});
  // This first notice goes out with the pack lock already held, so the listeners here must not
  // take the same lock.
  sessionChanged(processID);
  return held;
}

void SessionStore::AddSessionChangeListener(SessionChangeListener listener) {
  std::lock_guard lock(changeListenersMu_);
  changeListeners_.push_back(std::move(listener));
}

// Calls the listeners on a copy of the list, outside the mutex. A listener may therefore add
// another or cause a further change without blocking on that mutex; one added meanwhile is first
// called at the next change.
void SessionStore::sessionChanged(std::string_view processID) {
  std::vector<SessionChangeListener> listeners;
  {
    std::lock_guard lock(changeListenersMu_);
    listeners = changeListeners_;
  }
  for (const SessionChangeListener& l : listeners) {
    l(processID);
  }
}

// Restores a session the engine lacks. A stored snapshot is completed and sent; a row with a blank
// snapshot is instead processed anew from its uploaded file. Each failure is recorded under its
// own tag and also returned.
base::Status SessionStore::HydrateSessionFromStore(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                               std::string_view processID) {
  auto resolved = stores_.resolveClient(client);
  if (!resolved) {
    stores_.recordError("session:hydrate_client", resolved.error());
    return Fail(resolved.error());
  }
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:hydrate_store", store.error());
    return Fail(store.error());
  }
  const std::string id(processID);
  auto stored = (*store)->GetSessionSnapshot(ctx, id);
  if (!stored) {
    stores_.recordError("session:hydrate_load_snapshot", stored.error());
    return Fail(base::Wrapf(stored.error(), "load persisted snapshot for {}: {}", Quote(id)));
  }
  if (base::TrimSpace(stored->SnapshotJSON).empty()) {
    auto remade = RecreateSessionFromBundle(ctx, **resolved, *stored);
    if (!remade) {
      base::Error err = base::Wrapf(remade.error(), "session {} has no persisted snapshot_json: {}", Quote(id));
      stores_.recordError("session:hydrate_empty_snapshot", err);
      return Fail(err);
    }
    return {};
  }
  auto sent = (*resolved)->HydrateSession(ctx, enrichSnapshotForHydration(&*stored));
  if (!sent) {
    stores_.recordError("session:hydrate_engine", sent.error());
    return Fail(sent.error());
  }
  return {};
}

// Asks the engine to process the stored upload again under the session's old id. Errors are only
// returned here; the caller wraps and records them.
base::Status SessionStore::RecreateSessionFromBundle(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                                 const sessionmeta::StoredSessionSnapshot& stored) {
  auto store = stores_.MetaStore();
  if (!store) {
    return Fail(store.error());
  }
  auto bundles = (*store)->BundlesDir();
  if (!bundles) {
    return Fail(bundles.error());
  }
  // Only files inside the bundles folder go to the engine: the row is data
  // on disk and must not point the engine at other files.
  const sessionmeta::FilePaths paths = sessionmeta::KeepPathsWithin(stored.Paths.Normalize(), *bundles);
  const std::string primary = paths.PrimaryFilePath();
  std::error_code ec;
  // The error_code form turns file system errors into "not a regular file" instead of an
  // exception.
  if (primary.empty() || !std::filesystem::is_regular_file(primary, ec)) {
    return Fail("its uploaded file is no longer stored");
  }
  vexoapi::ProcessCreateRequest create;
  create.ProcessID = stored.ProcessID;
  create.FileID = stored.FileID;
  create.FilePath = primary;
  create.OriginalFilename = stored.OriginalFilename.empty() ? paths.OriginalFilename : stored.OriginalFilename;
  create.MarkingsPath = paths.MarkingsPath;
  create.VectorPaths = paths.VectorPaths;
  create.BundleDir = paths.BundleDir;
  create.SizeBytes = paths.SizeBytes;
  create.IsSample = stored.IsSample;
  // Machine and cut presets are optional: if no machine can be resolved, the request goes out
  // without them.
  if (auto machine = machines_.ResolveMachineSnapshot("")) {
    create.MachineID = machine->ID;
    create.CutPresets = cutCharts_.ResolveCandidateCutPresets(&*machine);
    create.Settings["machine_id"] = base::Json(machine->ID);
    // Moved last, since the id and the presets above are read from the same machine.
    create.MachineConfig = std::move(*machine);
  }
  create.UserPreferences = preferences_.ResolveUserPreferencesSnapshot();
  // Waits for the engine to finish, so that the call that found the session
  // missing is repeated against a whole session.
  create.Async = false;
  auto created = client.CreateProcessWithRequest(ctx, create);
  if (!created) {
    return Fail(base::Wrapf(created.error(), "create the session again from its upload: {}"));
  }
  return {};
}

// Fills in only members the snapshot lacks, a null counting as present except for the session id,
// and returns the stored text untouched when there is nothing to add. Values are carried as raw
// text, so those already there keep their exact spelling.
std::string SessionStore::enrichSnapshotForHydration(const sessionmeta::StoredSessionSnapshot* stored) {
  if (stored == nullptr || base::TrimSpace(stored->SnapshotJSON).empty()) {
    return {};
  }
  auto members = rawJSONObjectMembers(stored->SnapshotJSON);
  if (!members) {
    return stored->SnapshotJSON;
  }
  // Later duplicates win, and the members come out in ascending key order.
  std::map<std::string, std::string> obj;
  for (const auto& [k, v] : *members) {
    obj[k] = v;
  }
  bool added = false;

  // The engine takes the session's id from the snapshot. Sessions of the
  // earlier desktop application name it "processId" or "id" (or not at
  // all): the stored row's id goes with them.
  auto namesID = [&obj](const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      return false;
    }
    auto v = base::ParseJSON(it->second);
    return v && v->is_string() && !base::TrimSpace(v->get_ref<const std::string&>()).empty();
  };
  if (!namesID("session_id") && !namesID("process_id") && !base::TrimSpace(stored->ProcessID).empty()) {
    obj["process_id"] = base::DumpJSON(Json(base::TrimmedCopy(stored->ProcessID)));
    added = true;
  }

  if (!obj.contains("file_paths") && !stored->Paths.IsEmpty()) {
    // Only paths inside the bundles folder go to the engine: the row is data
    // on disk and must not point the engine at other files.
    sessionmeta::FilePaths paths;
    // If the store or its folder cannot be had, paths stays empty and no file_paths are sent;
    // unfiltered paths are not used in their place.
    if (auto store = stores_.MetaStore()) {
      if (auto dir = (*store)->BundlesDir()) {
        paths = sessionmeta::KeepPathsWithin(stored->Paths.Normalize(), *dir);
      }
    }
    if (!paths.IsEmpty()) {
      obj["file_paths"] = sessionmeta::MarshalFilePaths(paths);
      added = true;
    }
  }
  if (!obj.contains("user_preferences")) {
    if (auto prefs = vexoapi::MarshalJSON(preferences_.ResolveUserPreferencesSnapshot())) {
      obj["user_preferences"] = *prefs;
      added = true;
    }
  }
  // The snapshot's own machine_id chooses the machine, so that the configuration added matches the
  // one the session names.
  if (!obj.contains("machine_config")) {
    std::string machineID;
    if (auto it = obj.find("machine_id"); it != obj.end()) {
      if (auto v = base::ParseJSON(it->second); v && v->is_string()) {
        machineID = v->get<std::string>();
      }
    }
    if (auto machine = machines_.ResolveMachineSnapshot(machineID)) {
      if (auto proto = vexoapi::MarshalMachineConfigSnapshotProtoJSON(&*machine)) {
        obj["machine_config"] = *proto;
        added = true;
      }
      // Presets are looked for only together with a machine added here, because they are resolved
      // for that machine; presets already in the snapshot stay.
      if (!obj.contains("cut_presets")) {
        auto presets = cutCharts_.ResolveCandidateCutPresets(&*machine);
        if (!presets.empty()) {
          if (auto text = vexoapi::MarshalJSON(presets)) {
            obj["cut_presets"] = *text;
            added = true;
          }
        }
      }
    }
  }
  if (!added) {
    return stored->SnapshotJSON;
  }
  std::string out = "{";
  for (const auto& [k, v] : obj) {
    // The text holds just the opening brace before the first member, so a longer one means a comma
    // is due.
    if (out.size() > 1) {
      out += ',';
    }
    // Keys were decoded when the object was split and are escaped again here; values are still
    // JSON text and go in as they are.
    out += base::DumpJSON(Json(k));
    out += ':';
    out += v;
  }
  out += '}';
  // The text was put together by hand, so it is parsed once as a check; if that fails, the stored
  // snapshot goes to the engine without the additions.
  if (!base::ParseJSON(out)) {
    stores_.recordError("session:hydrate_enrich_marshal", base::Error("enriched snapshot is not valid JSON"));
    return stored->SnapshotJSON;
  }
  return out;
}

// Fetches the engine's snapshot and stores it with its summary. With onlyIfChanged, a snapshot
// whose digest equals the one last saved ends the call without a write or a notice to the
// listeners.
base::Status SessionStore::PersistSessionSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                              std::string_view processID, bool onlyIfChanged) {
  const std::string id = base::TrimmedCopy(processID);
  if (id.empty()) {
    return Fail("process_id is required");
  }
  auto resolved = stores_.resolveClient(client);
  if (!resolved) {
    stores_.recordError("session:persist_client", resolved.error());
    return Fail(resolved.error());
  }
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:persist_store", store.error());
    return Fail(store.error());
  }
  // Fetch and save as one step per session: a save that fetched before a
  // later change must not land after that change's own save.
  auto guard = persistMu_.Lock(id);
  auto snapshot = (*resolved)->GetSessionSnapshot(ctx, id);
  if (!snapshot) {
    // Without onlyIfChanged the caller saves because of a change, so the listeners must hear of it
    // even though the new state could not be fetched.
    if (!onlyIfChanged) {
      sessionChanged(id);
    }
    stores_.recordError("session:persist_fetch_snapshot", snapshot.error());
    return Fail(snapshot.error());
  }
  std::string digest = base::SHA256Hex(*snapshot);
  if (onlyIfChanged) {
    // This mutex guards only the digest and check maps and is held briefly; the per-session lock
    // above is the one that spans the fetch and the save.
    std::lock_guard lock(savedSnapshotsMu_);
    if (auto it = savedSnapshots_.find(id); it != savedSnapshots_.end() && it->second == digest) {
      return {};
    }
  }
  // The engine's session differs from the one stored last: what was made of
  // it (its programs) may differ too.
  sessionChanged(id);
  auto summary = extractSnapshotSummary(id, *snapshot);
  if (auto st = (*store)->SaveSessionSnapshot(ctx, summary.record, summary.paths, *snapshot); !st) {
    // With the old digest gone, the next call with onlyIfChanged saves again instead of taking the
    // session for stored.
    forgetSavedSnapshot(id);
    stores_.recordError("session:persist_save_snapshot", st.error());
    return st;
  }
  std::lock_guard lock(savedSnapshotsMu_);
  // Keeps the map bounded by dropping it whole when a new id would pass the limit. The cost is one
  // repeated save for a session whose digest was lost.
  if (savedSnapshots_.size() >= kMaxSavedSnapshotDigests && !savedSnapshots_.contains(id)) {
    savedSnapshots_.clear();
  }
  savedSnapshots_[id] = std::move(digest);
  return {};
}

bool SessionStore::finishedSnapshotCheckedRecently(std::string_view processID) {
  std::lock_guard lock(savedSnapshotsMu_);
  auto it = finishedChecks_.find(processID);
  // The comparison is strict, so an interval of zero makes every earlier check count as out of
  // date.
  return it != finishedChecks_.end() && std::chrono::steady_clock::now() - it->second < finishedRecheck_;
}

// Saves a finished session when its state is polled, at most one successful check per interval.
// The time is looked at before and again after the wait for the lock, so of several polls arriving
// together one does the work.
base::Status SessionStore::PersistFinishedSessionSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                      std::string_view processID) {
  const std::string id = base::TrimmedCopy(processID);
  if (id.empty()) {
    return Fail("process_id is required");
  }
  if (finishedSnapshotCheckedRecently(id)) {
    return {};
  }
  // Polls that came together wait here and find the check made.
  auto guard = persistMu_.Lock(id + "\npoll");
  if (finishedSnapshotCheckedRecently(id)) {
    return {};
  }
  // Taken before the fetch, so the interval runs from the earliest state the check can have seen
  // and not from the end of a slow save.
  const auto checkedAt = std::chrono::steady_clock::now();
  base::Status st = PersistSessionSnapshot(ctx, client, id, true);
  // Only a successful check is noted; after a failure the next poll tries again at once.
  if (st) {
    std::lock_guard lock(savedSnapshotsMu_);
    if (finishedChecks_.size() >= kMaxSavedSnapshotDigests && !finishedChecks_.contains(id)) {
      finishedChecks_.clear();
    }
    finishedChecks_.insert_or_assign(id, checkedAt);
  }
  return st;
}

void SessionStore::SetFinishedSnapshotRecheckForTest(std::chrono::steady_clock::duration every) {
  // Takes the mutex under which the interval is read, so it can be changed while polls are
  // running.
  std::lock_guard lock(savedSnapshotsMu_);
  finishedRecheck_ = every;
}

// Saves in a context cut loose from the caller's cancellation, so a request that ends early does
// not stop the save; the time-out bounds it instead.
base::Status SessionStore::PersistSnapshotAfterChange(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                  std::string_view processID, bool onlyIfChanged) {
  // The timer holds the context only weakly: cancel() ends it at once.
  auto [bounded, cancel] = base::Ctx::WithTimeout(base::Ctx::WithoutCancel(ctx), kSnapshotPersistTimeout);
  base::Status st = PersistSessionSnapshot(bounded, client, processID, onlyIfChanged);
  cancel();
  return st;
}

// Drops the digest and the time of the last check together. If the check time stayed, a poll
// within the interval would return early and the missing digest would not be noticed.
void SessionStore::forgetSavedSnapshot(std::string_view processID) {
  std::lock_guard lock(savedSnapshotsMu_);
  if (auto it = savedSnapshots_.find(processID); it != savedSnapshots_.end()) {
    savedSnapshots_.erase(it);
  }
  if (auto it = finishedChecks_.find(processID); it != finishedChecks_.end()) {
    finishedChecks_.erase(it);
  }
}

// Stores an upload held in memory. Opening the store and taking in the data are recorded under
// separate tags, so the error sink shows which step failed.
base::Result<sessionmeta::UploadedBundle> SessionStore::IngestUpload(std::string_view data,
                                                                 std::string_view originalFilename, bool isSample) {
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:ingest_upload_store", store.error());
    return Fail(store.error());
  }
  auto bundle = (*store)->IngestUpload(data, originalFilename, isSample);
  if (!bundle) {
    stores_.recordError("session:ingest_upload", bundle.error());
    return Fail(bundle.error());
  }
  return bundle;
}

// The same for an upload described by a source instead of held in memory; it shares the tags of
// the in-memory form.
base::Result<sessionmeta::UploadedBundle> SessionStore::IngestUploadFile(const sessionmeta::UploadFileSource& source,
                                                                     std::string_view originalFilename,
                                                                     bool isSample) {
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:ingest_upload_store", store.error());
    return Fail(store.error());
  }
  auto bundle = (*store)->IngestUploadFile(source, originalFilename, isSample);
  if (!bundle) {
    stores_.recordError("session:ingest_upload", bundle.error());
    return Fail(bundle.error());
  }
  return bundle;
}

// Gives the bundles folder, created if need be, as a place for uploads in progress. An empty text
// means there is none to use; failures are not recorded here, so the caller has to check.
std::string SessionStore::UploadSpillDir() {
  auto store = stores_.MetaStore();
  if (!store) {
    return {};
  }
  auto dir = (*store)->BundlesDir();
  if (!dir) {
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // A folder that already exists sets no error, so repeated calls give the same path.
  return ec ? std::string() : *dir;
}

// Hands on the store's list as it is; the limit is passed through without a check here.
base::Result<std::vector<vexoapi::RecentSessionSummary>> SessionStore::ListRecentSessions(const base::Ctx& ctx,
                                                                                      int limit) {
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:list_recent_store", store.error());
    return Fail(store.error());
  }
  auto list = (*store)->ListRecentSessions(ctx, limit);
  if (!list) {
    stores_.recordError("session:list_recent", list.error());
    return Fail(list.error());
  }
  return list;
}

// Removes the stored session first and then the engine's copy. If the store fails, the call ends
// there with the engine and the saved digests untouched.
base::Status SessionStore::DeleteSession(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                     std::string_view processID) {
  const std::string id = base::TrimmedCopy(processID);
  if (id.empty()) {
    return Fail("process_id is required");
  }
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:delete_store", store.error());
    return Fail(store.error());
  }
  if (auto st = (*store)->DeleteSession(ctx, id); !st) {
    stores_.recordError("session:delete_sqlite", st.error());
    return st;
  }
  // Without this, a session saved again under the same id with equal content would pass for
  // already stored and not be written.
  forgetSavedSnapshot(id);
  sessionChanged(id);
  // The stored row is gone by now, so the engine's part does not change the result: a failed
  // eviction is only recorded, and without a client it is skipped.
  if (auto resolved = stores_.resolveClient(client)) {
    if (auto st = (*resolved)->DeleteEngineSession(ctx, id); !st) {
      stores_.recordError("session:delete_engine_evict", st.error());
    }
  }
  return {};
}

}  // namespace spindrake::app
