/*
 * Holds sessions in memory as JSON details taken from embedded fixtures, which are picked by the
 * uploaded file's name and not by its geometry. Both ways of creating a session meet in create,
 * which checks the first bytes, stores a detail and notes the start time and the CAD source;
 * progress is then worked out from the clock on each request. Hydrate restores a session from a
 * snapshot's detail, or goes through creation again from a model path. The maps share the mutex
 * mu_, so a method releases it before calling another that locks.
 */
#include "engine_standin/session_store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <iterator>
#include <map>

#include "base/ascii.h"
#include "base/files.h"
#include "base/random.h"
#include "engine_standin/cut_values.h"
#include "engine_standin/example_fixtures.h"
#include "engine_standin/fixtures.h"
#include "engine_standin/stock_metrics.h"

namespace spindrake::standin {

namespace {

// Blanks as the engine's ids and tokens are trimmed of (ASCII white space).
std::string_view TrimmedBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  // Once a non-blank is found, the search from the end must succeed too, so the length cannot
  // underflow. The result is a view into the argument and must not outlive it.
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// The last element of a path written with either kind of slash.
std::string_view AfterLastSlash(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

namespace {

// Copies of the solid's own features (holes first, else any) until it has
// `count`, each shifted along the stock and given its own id, with its cut
// preview shifted alike.
void growFeatures(base::Json& solid, int count) {
  auto fit = solid.find("features");
  // Features are only ever added: a solid that already has `count` or more stays as it is, and one
  // with none offers nothing to copy.
  if (fit == solid.end() || !fit->is_array() || fit->empty() || static_cast<int>(fit->size()) >= count) {
    return;
  }
  base::Json& features = *fit;
  // The models are copies, not references, because appending to the features array may move its
  // elements.
  base::Json models = base::Json::array();
  for (const base::Json& f : features) {
    if (f.value("type", "") == "hole") {
      models.push_back(f);
    }
  }
  if (models.empty()) {
    models.push_back(features[0]);
  }
  std::map<std::string, base::Json> previews;
  // Points at the array inside the solid. It stays valid while items are appended, since the solid
  // itself gains no keys in the loop.
  base::Json* preview = nullptr;
  if (auto pit = solid.find("cut_preview"); pit != solid.end() && pit->is_array()) {
    preview = &*pit;
    for (const base::Json& item : *pit) {
      previews[item.value("feature_id", "")] = item;
    }
  }
  double length = 500;
  if (auto st = solid.find("stock"); st != solid.end() && st->is_object() && st->value("length", 0.0) > 0) {
    length = st->value("length", 0.0);
  }
  const int extra = count - static_cast<int>(features.size());
  for (int i = 0; i < extra; ++i) {
    // The models take turns: with two holes and five copies the order is first, second, first,
    // second, first.
    base::Json f = models[static_cast<size_t>(i) % models.size()];
    const std::string from = f.value("id", "");
    const std::string id = from + "-copy-" + std::to_string(i + 1);
    // Spread across the middle of the stock, clear of the end cuts.
    const double x = length * (0.1 + 0.8 * (i + 0.5) / extra);
    // Worked out before x_center is overwritten. On a 1000 long stock with four copies, x becomes
    // 200, 400, 600 and 800; a model at 150 thus gives the first copy a shift of 50, which its
    // preview points receive too.
    const double dx = x - f.value("x_center", 0.0);
    f["id"] = id;
    f["x_center"] = x;
    features.push_back(std::move(f));
    // A copy whose model has no preview item gets none either. The lookup uses the model's id,
    // since the copy's id is new.
    if (auto p = previews.find(from); preview && p != previews.end()) {
      base::Json item = p->second;
      item["feature_id"] = id;
      for (const char* key : {"lead_in_points", "cut_points", "lead_out_points"}) {
        if (auto pts = item.find(key); pts != item.end() && pts->is_array()) {
          for (base::Json& pt : *pts) {
            if (pt.is_object() && pt.contains("x") && pt["x"].is_number()) {
              pt["x"] = pt["x"].get<double>() + dx;
            }
          }
        }
      }
      preview->push_back(std::move(item));
    }
  }
}

}  // namespace

base::Result<std::string> SessionStore::AddFromFixture(const std::string& fixture, std::string id, int feature_count) {
  const auto& all = EmbeddedFixtures();
  auto it = all.find(fixture);
  if (it == all.end()) {
    return base::Fail(base::Errorf("unknown fixture {}", fixture));
  }
  auto detail = base::ParseJSON(it->second);
  if (!detail || !detail->is_object()) {
    return base::Fail(base::Errorf("fixture {} is not a JSON object", fixture));
  }
  // The id comes from the caller, else from the fixture's own process_id, else from the fixture's
  // name.
  if (id.empty()) {
    id = detail->value("process_id", fixture);
  }
  (*detail)["process_id"] = id;
  // The engine's settings always carry the rapid rate; fixtures leave it out.
  if (auto settings = detail->find("settings"); settings != detail->end() && settings->is_object() &&
                                                 !settings->contains("rapid_rate")) {
    (*settings)["rapid_rate"] = 10000;
  }
  if (auto solids = detail->find("solids"); feature_count > 0 && solids != detail->end() && solids->is_array() &&
                                           !solids->empty()) {
    // Only the first solid grows. This has to come before the metrics below, so that they are
    // filled in from the enlarged feature list.
    growFeatures((*solids)[0], std::min(feature_count, kMaxFeatureCount));
  }
  // What the engine measures of each solid: its section, volume and cuts.
  if (auto solids = detail->find("solids"); solids != detail->end() && solids->is_array()) {
    for (base::Json& solid : *solids) {
      FillSolidMetrics(*detail, solid);
    }
  }
  Put(id, std::move(*detail));
  return id;
}

// Replaces the whole entry, so texts cached for an earlier detail go with it. Dropping the evicted
// mark lets a session that is put back count as live alone.
void SessionStore::Put(const std::string& id, base::Json detail) {
  std::lock_guard lock(mu_);
  live_[id] = Live{.detail = std::make_shared<const base::Json>(std::move(detail)), .text = {}};
  evicted_.erase(id);
}

SessionState SessionStore::State(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (live_.contains(id)) {
    return SessionState::kLive;
  }
  if (evicted_.contains(id)) {
    return SessionState::kEvicted;
  }
  // A session an earlier run handed out is gone from memory, as after an
  // engine restart: answered as not held, so the application re-hydrates it.
  return fromEarlierRun(id) ? SessionState::kEvicted : SessionState::kUnknown;
}

// Made once, on first use, and constant afterwards. It is guarded by its own once flag and not by
// mu_, so State and create can call it while they hold the lock.
const std::string& SessionStore::runID() const {
  std::call_once(run_once_, [this] { run_ = base::RandomHex(3).value_or("000000"); });
  return run_;
}

// With the current run at d4e5f6, "sess-a1b2c3-7" counts as from an earlier run, while
// "sess-d4e5f6-7" does not and stays unknown unless it is held or evicted.
bool SessionStore::fromEarlierRun(std::string_view id) const {
  constexpr std::string_view kPrefix = "sess-";
  if (!id.starts_with(kPrefix)) {
    return false;
  }
  id.remove_prefix(kPrefix.size());
  const auto dash = id.find('-');
  // A missing dash gives npos, which also differs from 6. The second test rejects an empty number,
  // which all_of below would accept.
  if (dash != 6 || dash + 1 >= id.size()) {
    return false;
  }
  const std::string_view run = id.substr(0, dash);
  const std::string_view n = id.substr(dash + 1);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::ranges::all_of(run, hex) && std::ranges::all_of(n, digit) && run != runID();
}

std::optional<base::Json> SessionStore::Detail(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    return std::nullopt;
  }
  return *it->second.detail;
}

// Hands out the stored detail without copying it. Put and Update swap in a new object instead of
// changing the old one, so a holder keeps an unchanged detail even after an update or an eviction.
std::shared_ptr<const base::Json> SessionStore::SharedDetail(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second.detail;
}

std::shared_ptr<const std::string> SessionStore::DetailText(const std::string& id, bool with_preview) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    return nullptr;
  }
  // Slot 1 caches the text with previews and slot 0 the one without. Each is built on its first
  // request, under the lock, and lasts until Put, Update or Evict drops the entry.
  auto& text = it->second.text[with_preview ? 1 : 0];
  if (!text) {
    if (with_preview) {
      text = std::make_shared<const std::string>(base::DumpJSON(*it->second.detail));
    } else {
      // The previews are removed from a copy, because the stored detail is const and may be shared
      // with callers of SharedDetail.
      base::Json d = *it->second.detail;
      for (base::Json& s : d["solids"]) {
        if (s.is_object()) {
          s.erase("cut_preview");
        }
      }
      text = std::make_shared<const std::string>(base::DumpJSON(d));
    }
  }
  return text;
}

// Unlike Put, this never creates or revives a session: an unknown or evicted id gives false and
// the new detail is dropped.
bool SessionStore::Update(const std::string& id, base::Json detail) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    return false;
  }
  it->second = Live{.detail = std::make_shared<const base::Json>(std::move(detail)), .text = {}};
  return true;
}

// Only a live session can become evicted. Its CAD source, start time and event script sit in maps
// of their own and remain.
bool SessionStore::Evict(const std::string& id) {
  std::lock_guard lock(mu_);
  if (live_.erase(id) == 0) {
    return false;
  }
  evicted_.insert(id);
  return true;
}

std::optional<base::Json> SessionStore::Snapshot(const std::string& id) const {
  auto detail = Detail(id);
  if (!detail) {
    return std::nullopt;
  }
  // The summary is built first because the detail is moved into the snapshot below.
  base::Json snap = SnapshotSummary(id, *detail);
  snap["snapshot_version"] = 1;
  snap["process_id"] = id;
  snap["detail"] = std::move(*detail);
  return snap;
}

base::Json SessionStore::SnapshotSummary(const std::string& id, const base::Json& detail) const {
  // What the engine writes at the top of a snapshot, for the application's
  // session list: the upload's name, the first solid's profile, the solid
  // count, the 2D flag and the status in the application's words. No file
  // id: the engine never learned the application's id for the upload.
  base::Json out = base::Json::object();
  {
    // The inner scope releases the lock before ProgressOf is called further down, which takes the
    // same mutex and would otherwise block.
    std::lock_guard lock(mu_);
    if (auto it = cad_.find(id); it != cad_.end() && !it->second.filename.empty()) {
      out["original_filename"] = it->second.filename;
    }
  }
  const base::Json solids = detail.value("solids", base::Json::array());
  if (solids.is_array()) {
    out["solid_count"] = solids.size();
    if (!solids.empty() && solids[0].is_object()) {
      const base::Json stock = solids[0].value("stock", base::Json::object());
      if (stock.is_object() && stock.value("profile", base::Json()).is_string()) {
        out["primary_profile"] = stock["profile"];
      }
    }
  }
  if (detail.value("is_2d_vector", base::Json()).is_boolean()) {
    out["is_2d_vector"] = detail["is_2d_vector"];
  }
  const Progress p = ProgressOf(id);
  // Any unfinished stage, queued included, is written as "processing"; a finished session is
  // "failed" or "completed".
  out["status"] = !p.done ? "processing" : p.status == "failed" ? "failed" : "completed";
  return out;
}

base::Result<base::Json> SessionStore::Hydrate(const base::Json& snapshot) {
  if (!snapshot.is_object()) {
    return base::Fail("snapshot must be a JSON object");
  }
  auto pid = snapshot.find("process_id");
  if (pid == snapshot.end() || !pid->is_string() || TrimmedBlanks(pid->get<std::string>()).empty()) {
    return base::Fail("snapshot has no process_id");
  }
  // The view points into a temporary string that lives only to the end of this statement, so the
  // copy has to be made here.
  std::string id(TrimmedBlanks(pid->get<std::string>()));
  auto detail = snapshot.find("detail");
  if (detail == snapshot.end() || !detail->is_object()) {
    return rebuildFromModel(id, snapshot);
  }
  base::Json d = *detail;
  d["process_id"] = id;
  // The id inside the detail was just set to the trimmed one, so key and record agree. Put gets a
  // copy because d is also the return value.
  Put(id, d);
  // The engine loads the model again from the uploaded file the snapshot
  // names, so a hydrated session serves its CAD bytes as before.
  auto paths = snapshot.find("file_paths");
  if (paths != snapshot.end() && paths->is_object()) {
    auto step = paths->find("step_path");
    if (step != paths->end() && step->is_string() && !step->get<std::string>().empty()) {
      const std::string path = step->get<std::string>();
      std::lock_guard lock(mu_);
      // Null bytes with a path make CAD read the file on first request. Whether the file exists is
      // not checked here.
      cad_[id] = StoredCAD{nullptr, std::string(AfterLastSlash(path)), path};
    }
  }
  return d;
}

base::Result<base::Json> SessionStore::rebuildFromModel(const std::string& id, const base::Json& snapshot) {
  // The session record of the earlier desktop application: no detail of
  // ours, but the paths of its model, from which the session is analysed
  // again as a fresh upload would be.
  const base::Json* paths = nullptr;
  // The first key that holds an object wins, and the other spelling is then not looked at, even if
  // this object names no usable path.
  for (const char* key : {"file_paths", "filePaths"}) {
    if (auto it = snapshot.find(key); it != snapshot.end() && it->is_object()) {
      paths = &*it;
      break;
    }
  }
  std::vector<std::string> candidates;
  if (paths != nullptr) {
    for (const char* key : {"step_path", "stepPath"}) {
      if (auto it = paths->find(key); it != paths->end() && it->is_string()) {
        candidates.push_back(it->get<std::string>());
      }
    }
    for (const char* key : {"vector_paths", "vectorPaths"}) {
      if (auto it = paths->find(key); it != paths->end() && it->is_array()) {
        for (const base::Json& v : *it) {
          if (v.is_string()) {
            candidates.push_back(v.get<std::string>());
          }
        }
      }
    }
  }
  // The order of the candidates decides: STEP paths come before vector paths, and the first
  // non-empty file on disk is taken.
  const std::string model = ModelPath(candidates);
  if (model.empty()) {
    return base::Fail("snapshot has no session detail and names no model file");
  }
  std::string name;
  for (const char* key : {"original_filename", "originalFilename"}) {
    if (auto it = snapshot.find(key); it != snapshot.end() && it->is_string() && !it->get<std::string>().empty()) {
      name = it->get<std::string>();
      break;
    }
  }
  // The name matters beyond display, since create picks the fixture and the feature count from it.
  if (name.empty()) {
    name = std::string(AfterLastSlash(model));
  }
  auto made = CreateFromFile(name, id, model);
  if (!made) {
    return base::Fail(made.error());
  }
  {
    // Loaded back, not uploaded: complete at once.
    std::lock_guard lock(mu_);
    // ProgressOf treats a session without a start time as finished. A model that could not be read
    // therefore reports its failure at once too.
    started_.erase(id);
  }
  auto d = Detail(id);
  // The lock was free since the session was made, so another thread may have evicted it in the
  // meantime.
  if (!d) {
    return base::Fail("rebuilt session vanished");
  }
  return *d;
}

}  // namespace spindrake::standin

namespace spindrake::standin {

namespace {

struct Stage {
  const char* status;
  const char* stage;
};
// The order is the order of progress: ProgressOf gives each entry an equal share of the processing
// time, here a quarter.
constexpr Stage kStages[] = {
    {"queued", "queued"}, {"processing", "loading"}, {"processing", "analyzing"}, {"processing", "planning"}};

}  // namespace

namespace {

// "name.features-N.ext" -> ("name.ext", N); else (name, 0).
std::pair<std::string, int> splitFeatureCount(std::string name) {
  // For example, "tube.features-12.step" gives "tube.step" and 12. The last mark in the name is
  // the one that counts.
  const size_t at = name.rfind(".features-");
  if (at == std::string::npos) {
    return {std::move(name), 0};
  }
  const size_t digits = at + std::string_view(".features-").size();
  size_t end = digits;
  // Five digits at most keep the number within what stoi can return. A sixth digit fails the test
  // for a dot below, so such a name comes back whole with 0.
  while (end < name.size() && end - digits < 5 && name[end] >= '0' && name[end] <= '9') {
    ++end;
  }
  if (end == digits || end >= name.size() || name[end] != '.') {
    return {std::move(name), 0};
  }
  const int n = std::stoi(name.substr(digits, end - digits));
  return {name.substr(0, at) + name.substr(end), n};
}

}  // namespace

int SessionStore::FeatureCountOfUpload(const std::string& file_name) {
  // Lowercasing first lets the mark match in any letter case. A name without one gives 0, for
  // which AddFromFixture leaves the features alone.
  return std::min(splitFeatureCount(base::ToLowerASCII(AfterLastSlash(file_name))).second, kMaxFeatureCount);
}

std::string SessionStore::FixtureForUpload(const std::string& file_name) {
  // The count mark is taken out first, so a name with it leads to the same fixture as the plain
  // name.
  const std::string name = splitFeatureCount(base::ToLowerASCII(AfterLastSlash(file_name))).first;
  if (std::string example = FixtureForExample(name); !example.empty()) {
    return example;
  }
  // The ending is tested before the words, so "square.dxf" is a flat part. Among the words, rect
  // and square go before bent: "square_bent.step" gives rect_tube.
  if (name.ends_with(".dxf") || name.ends_with(".svg")) {
    return "flat_part";
  }
  if (name.find("rect") != std::string::npos || name.find("square") != std::string::npos) {
    return "rect_tube";
  }
  if (name.find("bent") != std::string::npos) {
    return "bent_tube";
  }
  return "round_tube";
}

// An empty result means the bytes look like a supported model; otherwise it is the message for the
// user. Only the opening bytes are examined, so a file damaged further on still passes.
std::string SessionStore::ModelProblem(std::string_view name, std::string_view bytes) {
  std::string_view b = bytes;
  // The byte-order mark is not white space, so trimming would stop at it and the prefix tests
  // below would fail.
  if (b.starts_with("\xEF\xBB\xBF")) {
    b.remove_prefix(3);
  }
  b = TrimmedBlanks(b.substr(0, std::min<std::size_t>(b.size(), 64 * 1024)));
  if (b.starts_with("ISO-10303-21;") || b.starts_with("AutoCAD Binary DXF")) {
    return {};
  }
  // ASCII DXF: group code 0 (or a 999 comment) on the first line, then SECTION.
  if (b.starts_with("0") || b.starts_with("999")) {
    // The whole first line must be the group code, so "0.5" is refused. Trimming accepts padding
    // and CRLF line ends, as in "  0\r\n" followed by SECTION.
    const std::size_t nl = b.find('\n');
    if (nl != std::string_view::npos && TrimmedBlanks(b.substr(0, nl)) == (b.starts_with("0") ? "0" : "999") &&
        (b.starts_with("999") || TrimmedBlanks(b.substr(nl + 1)).starts_with("SECTION"))) {
      return {};
    }
  }
  // The svg element may follow an XML declaration, a comment or a doctype, but has to begin within
  // the part kept above.
  if ((b.starts_with("<?xml") || b.starts_with("<svg") || b.starts_with("<!--") || b.starts_with("<!DOCTYPE")) &&
      b.find("<svg") != std::string_view::npos) {
    return {};
  }
  return "Could not read " + std::string(AfterLastSlash(name)) +
         ": the file is not a STEP (ISO-10303-21), DXF or SVG model";
}

namespace {

// The first `n` bytes of the file at `path`; empty when it cannot be read.
std::string fileHead(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // A file shorter than n sets the stream's fail state, and gcount then tells how much arrived: a
  // 10-byte file gives 10 bytes. A file that did not open gives 0.
  out.resize(in ? n : static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return out;
}

}  // namespace

base::Result<std::string> SessionStore::Create(const std::string& file_name, std::string id, std::string cad_bytes) {
  auto bytes = std::make_shared<const std::string>(std::move(cad_bytes));
  // The same shared string serves as the head to check and as the stored CAD, so the view given to
  // create stays valid throughout the call.
  return create(file_name, std::move(id), *bytes, StoredCAD{bytes, std::string(AfterLastSlash(file_name)), {}});
}

base::Result<std::string> SessionStore::CreateFromFile(const std::string& file_name, std::string id,
                                                       const std::string& path) {
  // What ModelProblem looks at: a byte-order mark and the first 64 KiB.
  const std::string head = fileHead(path, 64 * 1024 + 3);
  return create(file_name, std::move(id), head, StoredCAD{nullptr, std::string(AfterLastSlash(file_name)), path});
}

std::string SessionStore::ModelPath(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::error_code ec;
    // On an error file_size returns the largest possible value, which is above 0, so the error
    // code has to be tested as well.
    if (!path.empty() && std::filesystem::file_size(path, ec) > 0 && !ec) {
      return path;
    }
  }
  return {};
}

base::Result<std::string> SessionStore::create(const std::string& file_name, std::string id, std::string_view head,
                                               StoredCAD cad) {
  if (id.empty()) {
    // Held just for the counter. AddFromFixture and Put below lock the mutex themselves.
    std::lock_guard lock(mu_);
    id = "sess-" + runID() + "-" + std::to_string(next_id_++);
  }
  // An empty head is not treated as a problem; the file name alone then decides the fixture.
  std::string problem = head.empty() ? std::string() : ModelProblem(file_name, head);
  if (problem.empty()) {
    if (auto added = AddFromFixture(FixtureForUpload(file_name), id, FeatureCountOfUpload(file_name)); !added) {
      return added;
    }
  } else {
    // The session exists, so that its progress can tell why it failed.
    Put(id, base::Json{{"process_id", id},
                       {"status", "failed"},
                       {"error", problem},
                       {"solids", base::Json::array()},
                       {"settings", base::Json::object()},
                       {"diagnostics", {problem}},
                       {"units", "mm"}});
  }
  std::lock_guard lock(mu_);
  // ProgressOf measures from this moment. Creating a session again under the same id starts its
  // progress over.
  started_[id] = std::chrono::steady_clock::now();
  cad_[id] = std::move(cad);
  if (!problem.empty()) {
    failures_[id] = std::move(problem);
  }
  return id;
}

void SessionStore::SetProcessingTime(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  // Read anew on each progress request, so a change also affects sessions already under way.
  processing_time_ = d;
}

SessionStore::Progress SessionStore::ProgressOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = started_.find(id);
  auto total = processing_time_;
  // A model that cannot be read fails once its analysis starts.
  if (auto failed = failures_.find(id); failed != failures_.end()) {
    // With a total of 4 s the failure shows after 2 s, and until then the session passes through
    // the normal stages. With a total of 0 it shows at once.
    if (it == started_.end() || std::chrono::steady_clock::now() - it->second >= total / 2) {
      return Progress{"failed", 0.5, "analyzing", true, failed->second};
    }
  }
  // No start time, as after Hydrate of a new id, or a total of zero or less means ready.
  if (it == started_.end() || total.count() <= 0 ||
      std::chrono::steady_clock::now() - it->second >= total) {
    return Progress{"ready", 1, "complete", true, {}};
  }
  double frac = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second) /
                std::chrono::duration<double>(total);
  constexpr size_t n = std::size(kStages);
  // The clock was read again after the check above, so frac may reach 1; the minimum keeps the
  // index in the table. At 2.5 s of 4 s, frac is 0.625: index 2, "analyzing", reported as 0.62.
  size_t i = std::min(n - 1, static_cast<size_t>(frac * n));
  // A fraction, as the engine reports it, in whole percent steps.
  return Progress{kStages[i].status, static_cast<int>(frac * 100) / 100.0, kStages[i].stage, false, {}};
}

std::optional<SessionStore::CADFile> SessionStore::CAD(const std::string& id) const {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = cad_.find(id);
    if (it == cad_.end()) {
      return std::nullopt;
    }
    // A session with neither bytes nor a path gives an empty file, not nullopt, which is kept for
    // an unknown id or a file that cannot be read.
    if (it->second.bytes || it->second.path.empty()) {
      return CADFile{it->second.bytes ? it->second.bytes : std::make_shared<const std::string>(), it->second.filename};
    }
    path = it->second.path;
  }
  // Read outside the lock: a large model takes a while.
  auto read = base::ReadFile(path);
  if (!read) {
    return std::nullopt;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*read));
  std::lock_guard lock(mu_);
  // Looked up afresh, since the map may have changed while the file was being read.
  auto it = cad_.find(id);
  if (it == cad_.end()) {
    return std::nullopt;
  }
  // If another request has stored the bytes meanwhile, those are kept and this copy is dropped, so
  // later callers share one string.
  if (!it->second.bytes) {
    it->second.bytes = bytes;
  }
  return CADFile{it->second.bytes, it->second.filename};
}

void SessionStore::ScriptEvents(const std::string& id, EventScript script) {
  std::lock_guard lock(mu_);
  // Replaces any earlier script for the id. The session need not exist yet.
  scripts_[id] = std::move(script);
}

std::optional<SessionStore::EventScript> SessionStore::ScriptOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(id);
  if (it == scripts_.end()) {
    return std::nullopt;
  }
  // Returned as a copy, so the caller can work through it without the lock.
  return it->second;
}

void RememberMachine(base::Json& detail, const base::Json& machine_config) {
  if (!machine_config.is_object()) {
    return;
  }
  detail["machine_config"] = machine_config;
  // The type is checked first because value with a string default throws on a number. A numeric id
  // is stored as an empty string.
  detail["machine_id"] = machine_config.value("id", base::Json("")).is_string() ? machine_config.value("id", "") : "";
  detail["machine_name"] = machine_config.value("name", base::Json("")).is_string() ? machine_config.value("name", "") : "";
}

// Text that does not parse, or parses to the wrong type, is left out of the patch, so the setting
// stored earlier under that key stays in place.
void RememberCutPresets(base::Json& detail, std::string_view preset_json, std::string_view presets_json) {
  base::Json patch = base::Json::object();
  if (auto preset = base::ParseJSON(preset_json); preset && preset->is_object()) {
    patch["cut_preset"] = std::move(*preset);
  }
  if (auto presets = base::ParseJSON(presets_json); presets && presets->is_array()) {
    patch["cut_presets"] = std::move(*presets);
  }
  ApplySettingsPatch(detail, patch);
}

void ApplySettingsPatch(base::Json& detail, const base::Json& patch) {
  base::Json& settings = detail["settings"];
  if (!settings.is_object()) {
    settings = base::Json::object();
  }
  if (patch.is_object()) {
    // Merges top-level keys only: a nested object in the patch replaces the stored one whole, and
    // keys the patch does not name are kept.
    settings.update(patch);
  }
  // Runs after the merge so that it works on the new values, and runs even when the patch is empty
  // or not an object.
  SettleCutSettings(detail, patch);
}

}  // namespace spindrake::standin
