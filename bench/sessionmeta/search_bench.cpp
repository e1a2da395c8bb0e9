// Session search at 100,000 sessions: the store's Search against the same
// statement run directly through sqlite3, on the same data, with the same
// result size (limit 20, prepared on every call in both).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "sessionmeta/store.h"

namespace {

namespace fs = std::filesystem;
using spindrake::sessionmeta::Store;

constexpr int kSessions = 100000;
constexpr int kLimit = 20;

const char* const kKinds[8] = {"bracket", "frame", "gusset", "rail", "flange", "strut", "brace", "plate"};
const char* const kMaterials[4] = {"mild steel", "stainless steel", "aluminium", "galvanised iron"};

std::string Customer(int i) { return fmt::format("Customer{}", i % 100 + 100); }
std::string CreatedOn(int i) {
  if (i % 10 == 0) {
    return "2024-06-01";  // one busy day
  }
  int day = i % 365;
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int m = 0;
  while (day >= kMonthDays[m]) {
    day -= kMonthDays[m++];
  }
  return fmt::format("2023-{:02d}-{:02d}", m + 1, day + 1);
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "seeding failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Writes the rows exactly as the store's writers do, in one transaction.
void Seed(const std::string& path) {
  auto db = spindrake::base::sqlite::Database::Open(path);
  Check(bool(db), "open");
  Check(bool(db->Exec("BEGIN")), "begin");
  auto ses = db->Prepare(
      "INSERT INTO sessions (process_id, file_id, file_sha256, original_filename, primary_profile, solid_count, "
      "is_2d_vector, created_on, created_at, last_accessed_at, metadata_json) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
  auto kv = db->Prepare("INSERT INTO session_metadata_kv (process_id, meta_key, meta_value) VALUES (?,?,?)");
  auto fts = db->Prepare(
      "INSERT INTO sessions_fts (process_id, original_filename, primary_profile, created_on, metadata_text) "
      "VALUES (?,?,?,?,?)");
  Check(ses && kv && fts, "prepare");
  std::vector<int> order(kSessions);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i = 0; i < kSessions; ++i) {
    std::string pid = fmt::format("proc-{:06d}", i);
    std::string name = fmt::format("{} series{}.step", kKinds[i % 8], i % 100);
    std::string profile = i % 3 == 0 ? "Round Tube" : (i % 3 == 1 ? "Square Tube" : "Flat");
    std::string createdOn = CreatedOn(i);
    std::string createdAt = createdOn + "T08:00:00Z";
    std::string lastAccess = fmt::format("2024-07-01T00:00:00.{:06d}Z", order[i] + 1);
    spindrake::sessionmeta::Metadata meta = {
        {"customer", Customer(i)}, {"job", std::to_string(i % 500)}, {"material", kMaterials[i % 4]}};
    std::string metaJSON = spindrake::base::DumpJSON(nlohmann::json(meta));
    std::string text;
    for (const auto& [k, v] : meta) {
      text += (text.empty() ? "" : " ") + k + " " + v;
    }
    Check(bool(ses->BindAll(pid, "file-" + pid, fmt::format("{:064x}", i), name, profile, i % 7, 0, createdOn,
                            createdAt, lastAccess, metaJSON)) &&
              bool(ses->Exec()),
          "session");
    ses->Reset();
    for (const auto& [k, v] : meta) {
      Check(bool(kv->BindAll(pid, k, v)) && bool(kv->Exec()), "kv");
      kv->Reset();
    }
    Check(bool(fts->BindAll(pid, name, profile, createdOn, text)) && bool(fts->Exec()), "fts");
    fts->Reset();
  }
  ses = {};
  kv = {};
  fts = {};
  Check(bool(db->Exec("COMMIT")), "commit");
}

struct Case {
  const char* name;
  const char* query;      // as typed in the search box
  std::string directSQL;  // the statement Search composes, written by hand
  std::vector<std::string> args;
};

const std::string kCols =
    "s.process_id, s.file_id, s.file_sha256, s.original_filename, s.primary_profile, s.solid_count, "
    "s.is_2d_vector, s.created_on, s.created_at, s.last_accessed_at, s.metadata_json";
const std::string kOrder = " ORDER BY s.last_accessed_at DESC, s.created_at DESC LIMIT ?";
const std::string kFTS = "SELECT " + kCols +
                         " FROM sessions s JOIN sessions_fts ON sessions_fts.process_id = s.process_id "
                         " WHERE sessions_fts MATCH ?" + kOrder;
const std::string kKV = "SELECT " + kCols +
                        " FROM sessions s WHERE s.process_id IN (SELECT kv.process_id FROM session_metadata_kv kv "
                        "WHERE kv.meta_key = ? COLLATE NOCASE AND kv.meta_value = ? COLLATE NOCASE)" + kOrder;
const std::string kDate = "SELECT " + kCols + " FROM sessions s WHERE s.created_on = ?" + kOrder;

std::vector<Case> Cases() {
  return {
      {"selective/word", "series17", kFTS, {"\"series17\"*"}},
      {"selective/two_words", "frame series17", kFTS, {"\"frame\"* \"series17\"*"}},
      {"selective/phrase", "\"frame series17\"", kFTS, {"\"frame series17\"*"}},
      {"selective/key_value", "customer=customer117", kKV, {"customer", "customer117"}},
      {"selective/date", "created_on=2023-03-15", kDate, {"2023-03-15"}},
      {"broad/word", "bracket", kFTS, {"\"bracket\"*"}},
      {"broad/phrase", "\"mild steel\"", kFTS, {"\"mild steel\"*"}},
      {"broad/key_value", "material=\"mild steel\"", kKV, {"material", "mild steel"}},
      {"broad/date", "created_on=2024-06-01", kDate, {"2024-06-01"}},
  };
}

std::string gPath;
std::unique_ptr<Store> gStore;
sqlite3* gDirect = nullptr;

int64_t CountMatches(const Case& c) {
  std::string sql = c.directSQL;
  sql.replace(sql.find("SELECT " + kCols), kCols.size() + 7, "SELECT count(*)");
  sql.replace(sql.find(kOrder), kOrder.size(), "");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(gDirect, sql.c_str(), -1, &st, nullptr);
  for (size_t i = 0; i < c.args.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), c.args[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3_step(st);
  int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

void BM_Store(benchmark::State& state, const Case& c, int64_t matches) {
  spindrake::base::Ctx ctx;
  size_t rows = 0;
  for (auto _ : state) {
    auto r = gStore->Search(ctx, c.query, kLimit);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_Direct(benchmark::State& state, const Case& c, int64_t matches) {
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(gDirect, c.directSQL.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(gDirect));
      return;
    }
    int idx = 0;
    for (const auto& a : c.args) {
      sqlite3_bind_text(st, ++idx, a.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(st, ++idx, kLimit);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < 11; ++col) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, col));
      }
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["matches"] = static_cast<double>(matches);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::path dir = fs::temp_directory_path() / ("sessionmeta_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  gPath = (dir / "session_metadata.db").string();
  {
    auto s = spindrake::sessionmeta::NewStore(gPath);
    Check(bool(s), "open store");
  }
  Seed(gPath);
  auto s = spindrake::sessionmeta::NewStore(gPath);
  Check(bool(s), "reopen store");
  gStore = std::move(*s);
  Check(sqlite3_open_v2(gPath.c_str(), &gDirect, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open direct");

  static const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    int64_t matches = CountMatches(c);
    benchmark::RegisterBenchmark((std::string("Search/") + c.name).c_str(), BM_Store, c, matches)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Direct/") + c.name).c_str(), BM_Direct, c, matches)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gStore.reset();
  sqlite3_close(gDirect);
  fs::remove_all(dir);
  return 0;
}
