// Session search against its peer on the same database: for text queries the
// plain FTS5 match (`SELECT process_id FROM sessions_fts WHERE sessions_fts
// MATCH ?`, every matching row stepped), for key/value and date filters the
// statement the store composes, written by hand. Both sides prepare on every
// call. Rounds are interleaved; each figure is the median per call with the
// min-max spread over the rounds.
// Usage: sessionmeta_search_bench [sessions (100000)] [rounds (5)]; SEARCH_BENCH_CASES
// picks cases by a part of their names.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// Set from the command line before seeding. It also serves as the row limit for cases that ask for
// every match, since no search can return more sessions than were seeded.
int kSessions = 100000;
constexpr int kLimit = 20;

const char* const kKinds[8] = {"bracket", "frame", "gusset", "rail", "flange", "strut", "brace", "plate"};
const char* const kMaterials[4] = {"mild steel", "stainless steel", "aluminium", "galvanised iron"};

// Gives Customer100 to Customer199 in turn. Customer117 belongs to the sessions with i % 100 ==
// 17, which is 1,000 of the default 100,000.
std::string Customer(int i) { return fmt::format("Customer{}", i % 100 + 100); }
// Every tenth session falls on the busy day, 10,000 of 100,000; the others are spread by i % 365.
// For i = 73 the loop takes off 31 and then 29, leaving 13 with m = 2, so the date is 2023-03-14.
// The remainder is at most 364, below the table's sum of 366, so m stays inside the table.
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

// Ends the process at the first failed step, so no figures are printed from a half-filled
// database. main uses it for its own set-up checks too.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "seeding failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Writes the rows exactly as the store's writers do, in one transaction
// (a store without the link column from session to text row gets none).
void Seed(const std::string& path) {
  auto db = spindrake::base::sqlite::Database::Open(path);
  Check(bool(db), "open");
  bool linked = false;
  {
    auto col = db->Prepare("SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'fts_rowid'");
    Check(bool(col), "inspect columns");
    auto row = col->Step();
    // True only when the query ran and gave a row, so a failed step counts as a missing column.
    linked = row && *row;
  }
  // One transaction around all the inserts avoids a commit for each row.
  Check(bool(db->Exec("BEGIN")), "begin");
  // Without the column the link value is bound to a placeholder that is discarded.
  auto ses = db->Prepare(
      linked ? "INSERT INTO sessions (process_id, file_id, file_sha256, original_filename, primary_profile, "
               "solid_count, is_2d_vector, created_on, created_at, last_accessed_at, metadata_json, fts_rowid) "
               "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"
             : "INSERT INTO sessions (process_id, file_id, file_sha256, original_filename, primary_profile, "
               "solid_count, is_2d_vector, created_on, created_at, last_accessed_at, metadata_json) "
               "SELECT ?,?,?,?,?,?,?,?,?,?,? WHERE ? IS NOT NULL");
  auto kv = db->Prepare("INSERT INTO session_metadata_kv (process_id, meta_key, meta_value) VALUES (?,?,?)");
  auto fts = db->Prepare(
      "INSERT INTO sessions_fts (rowid, process_id, original_filename, primary_profile, created_on, metadata_text) "
      "VALUES (?,?,?,?,?,?)");
  Check(ses && kv && fts, "prepare");
  // A permutation of the session numbers, used for the last-access times. Every session gets a
  // distinct time unrelated to its insertion order, so the sort by last access has real work to
  // do. The fixed seed repeats the same data from run to run.
  std::vector<int> order(kSessions);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i = 0; i < kSessions; ++i) {
    std::string pid = fmt::format("proc-{:06d}", i);
    // The kind repeats every 8 sessions and the series every 100. "frame" needs i % 8 == 1 and
    // "series17" needs i % 100 == 17, which meet once in 200 sessions: 500 of 100,000 rows carry
    // both.
    std::string name = fmt::format("{} series{}.step", kKinds[i % 8], i % 100);
    std::string profile = i % 3 == 0 ? "Round Tube" : (i % 3 == 1 ? "Square Tube" : "Flat");
    std::string createdOn = CreatedOn(i);
    std::string createdAt = createdOn + "T08:00:00Z";
    std::string lastAccess = fmt::format("2024-07-01T00:00:00.{:06d}Z", order[i] + 1);
    spindrake::sessionmeta::Metadata meta = {
        {"customer", Customer(i)}, {"job", std::to_string(i % 500)}, {"material", kMaterials[i % 4]}};
    std::string metaJSON = spindrake::base::DumpJSON(nlohmann::json(meta));
    // Keys and values are joined with spaces into one text, so a search can hit either. The key
    // "customer" is therefore in every row, which is what the all_rows case relies on.
    std::string text;
    for (const auto& [k, v] : meta) {
      text += (text.empty() ? "" : " ") + k + " " + v;
    }
    // The last value, i + 1, must equal the rowid given to the text row below, as it is the link
    // between the two tables.
    Check(bool(ses->BindAll(pid, "file-" + pid, fmt::format("{:064x}", i), name, profile, i % 7, 0, createdOn,
                            createdAt, lastAccess, metaJSON, i + 1)) &&
              bool(ses->Exec()),
          "session");
    ses->Reset();
    for (const auto& [k, v] : meta) {
      Check(bool(kv->BindAll(pid, k, v)) && bool(kv->Exec()), "kv");
      kv->Reset();
    }
    Check(bool(fts->BindAll(i + 1, pid, name, profile, createdOn, text)) && bool(fts->Exec()), "fts");
    fts->Reset();
  }
  // Assigning empty values drops the prepared statements before the transaction is committed.
  ses = {};
  kv = {};
  fts = {};
  Check(bool(db->Exec("COMMIT")), "commit");
}

// One search stated twice: `query` goes through the store's parser, while `peerSQL` with `args`
// goes straight to SQLite. Both must describe the same filter or the ratio means nothing.
struct Case {
  const char* name;
  const char* query;  // as typed in the search box
  int limit;          // 0: every match
  std::string peerSQL;
  std::vector<std::string> args;
};

// Also the marker for a text case: IsFTSPeer compares against this exact string. It has no LIMIT
// placeholder, so RunPeer must not bind one for it.
const std::string kFTSPeer = "SELECT process_id FROM sessions_fts WHERE sessions_fts MATCH ?";
// These strings are built at start-up in the order they are written, so the column list and the
// ordering must stay above the two statements composed from them.
const std::string kCols =
    "s.process_id, s.file_id, s.file_sha256, s.original_filename, s.primary_profile, s.solid_count, "
    "s.is_2d_vector, s.created_on, s.created_at, s.last_accessed_at, s.metadata_json";
const std::string kOrder = " ORDER BY s.last_accessed_at DESC, s.created_at DESC LIMIT ?";
// NOCASE lets the lower-case customer117 of the test case match the stored Customer117.
const std::string kKV = "SELECT " + kCols +
                        " FROM sessions s WHERE s.process_id IN (SELECT kv.process_id FROM session_metadata_kv kv "
                        "WHERE kv.meta_key = ? COLLATE NOCASE AND kv.meta_value = ? COLLATE NOCASE)" + kOrder;
const std::string kDate = "SELECT " + kCols + " FROM sessions s WHERE s.created_on = ?" + kOrder;

// The text arguments are in FTS5 syntax: quotes make a phrase, a trailing star matches its last
// word as a prefix, and two phrases side by side must both match. With 100,000 sessions "bracket"
// finds 12,500 rows and "mild steel" 25,000. The date 2023-03-15 is day 74, which i = 74, 439, 804
// and so on reach, 274 sessions in all.
std::vector<Case> Cases() {
  return {
      {"selective/word", "series17", kLimit, kFTSPeer, {"\"series17\"*"}},
      {"selective/two_words", "frame series17", kLimit, kFTSPeer, {"\"frame\"* \"series17\"*"}},
      {"selective/phrase", "\"frame series17\"", kLimit, kFTSPeer, {"\"frame series17\"*"}},
      {"broad/word", "bracket", kLimit, kFTSPeer, {"\"bracket\"*"}},
      {"broad/phrase", "\"mild steel\"", kLimit, kFTSPeer, {"\"mild steel\"*"}},
      {"all_rows/word", "customer", 0, kFTSPeer, {"\"customer\"*"}},
      {"selective/key_value", "customer=customer117", kLimit, kKV, {"customer", "customer117"}},
      {"broad/key_value", "material=\"mild steel\"", kLimit, kKV, {"material", "mild steel"}},
      {"selective/date", "created_on=2023-03-15", kLimit, kDate, {"2023-03-15"}},
      {"broad/date", "created_on=2024-06-01", kLimit, kDate, {"2024-06-01"}},
  };
}

std::unique_ptr<Store> gStore;
sqlite3* gDirect = nullptr;

bool IsFTSPeer(const Case& c) { return c.peerSQL == kFTSPeer; }

// Rows the peer statement gives (every match for the FTS5 peer).
size_t RunPeer(const Case& c, int limit) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(gDirect, c.peerSQL.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "peer: %s\n", sqlite3_errmsg(gDirect));
    std::exit(1);
  }
  int idx = 0;
  for (const auto& a : c.args) {
    sqlite3_bind_text(st, ++idx, a.c_str(), -1, SQLITE_TRANSIENT);
  }
  // The limit is the last placeholder of the composed statements, so it is bound after the
  // arguments.
  if (!IsFTSPeer(c)) {
    sqlite3_bind_int(st, ++idx, limit);
  }
  const int cols = sqlite3_column_count(st);
  size_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Fetching every column as text makes the peer pay for reading the values and not just for
    // finding the rows.
    for (int col = 0; col < cols; ++col) {
      volatile const unsigned char* v = sqlite3_column_text(st, col);
      (void)v;
    }
    ++rows;
  }
  sqlite3_finalize(st);
  return rows;
}

// An error ends the program, so a failed search is never timed as a fast one.
size_t RunStore(const Case& c, int limit) {
  auto r = gStore->Search(spindrake::base::Ctx::Background(), c.query, limit);
  if (!r) {
    std::fprintf(stderr, "search %s: %s\n", c.query, r.error().message().c_str());
    std::exit(1);
  }
  return r->size();
}

// The row-by-row form, every field of each record read once.
size_t RunStoreEach(const Case& c, int limit) {
  size_t rows = 0;
  size_t bytes = 0;
  auto st = gStore->SearchEach(spindrake::base::Ctx::Background(), c.query, limit,
                               [&](const spindrake::sessionmeta::SessionRecord& r) {
                                 bytes += r.ProcessID.size() + r.FileID.size() + r.OriginalFilename.size() +
                                          r.Metadata.size();
                                 ++rows;
                                 return true;
                               });
  if (!st) {
    std::fprintf(stderr, "search %s: %s\n", c.query, st.error().message().c_str());
    std::exit(1);
  }
  // The volatile store keeps the byte sum in use, so the compiler cannot drop the field reads that
  // feed it.
  volatile size_t sink = bytes;
  (void)sink;
  return rows;
}

// Milliseconds per call over enough calls to fill about 200 ms.
template <typename F>
double TimeMs(F&& f) {
  using Clock = std::chrono::steady_clock;
  // This first call is left out of the figure. The loop below runs at least once, so the division
  // is by one or more: a call of 30 ms is made 7 times, as 6 calls reach only 180 ms.
  f();  // warm
  int n = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    f();
    ++n;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::milli>(now - start).count() / n;
}

// Takes a copy, so sorting leaves the caller's rounds in order. It needs at least one value; with
// an even number it picks the upper of the middle two, for 4 rounds the third smallest.
std::string MedianSpread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("{:.3f} ({:.3f}-{:.3f})", v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    kSessions = std::atoi(argv[1]);
  }
  // Text that is not a number reads as 0 and is raised to 1, so each case has at least one figure
  // to take a median of.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  Check(kSessions > 0, "session count");
  // The process id keeps runs at the same time apart, and the removal clears anything an earlier
  // process with the same id left behind.
  fs::path dir = fs::temp_directory_path() / ("sessionmeta_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "session_metadata.db").string();
  {
    // Opened first so that the tables exist, since Seed only inserts. The scope closes this store
    // before Seed writes through its own connection.
    auto s = spindrake::sessionmeta::NewStore(path);
    Check(bool(s), "open store");
  }
  Seed(path);
  auto s = spindrake::sessionmeta::NewStore(path);
  Check(bool(s), "reopen store");
  gStore = std::move(*s);
  // The peer has its own connection to the seeded file. Without the create flag, a missing file is
  // an error and not a new empty database.
  Check(sqlite3_open_v2(path.c_str(), &gDirect, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open direct");

  // SEARCH_BENCH_CASES=all_rows (a part of the names) runs only those cases.
  std::vector<Case> cases = Cases();
  // An empty variable counts as unset and runs every case.
  if (const char* only = std::getenv("SEARCH_BENCH_CASES"); only != nullptr && *only != '\0') {
    std::erase_if(cases, [&](const Case& c) { return std::string(c.name).find(only) == std::string::npos; });
    Check(!cases.empty(), "no case matches SEARCH_BENCH_CASES");
  }
  struct Figures {
    size_t ourRows = 0, eachRows = 0, peerRows = 0;
    std::vector<double> ours, each, peer, ratio, eachRatio;
  };
  std::vector<Figures> figs(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int limit = c.limit > 0 ? c.limit : kSessions;
    // An untimed pass that takes the row counts. The two store forms must agree, but the peer's
    // count is only reported: for "bracket" the store stops at 20 rows while the text match steps
    // through all 12,500.
    figs[i].ourRows = RunStore(c, limit);
    figs[i].eachRows = RunStoreEach(c, limit);
    Check(figs[i].eachRows == figs[i].ourRows, std::string("row-by-row search differs: ") + c.name);
    figs[i].peerRows = RunPeer(c, limit);
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const int limit = c.limit > 0 ? c.limit : kSessions;
      // The three sides are timed back to back, so a slow spell of the machine tends to hit them
      // alike.
      double ours = TimeMs([&] { RunStore(c, limit); });
      double each = TimeMs([&] { RunStoreEach(c, limit); });
      double peer = TimeMs([&] { RunPeer(c, limit); });
      figs[i].ours.push_back(ours);
      figs[i].each.push_back(each);
      figs[i].peer.push_back(peer);
      // The ratio is taken within a round, so the figure printed is the median of the ratios and
      // not the ratio of the medians.
      figs[i].ratio.push_back(ours / peer);
      figs[i].eachRatio.push_back(each / peer);
    }
  }
  std::printf("%d sessions, %d interleaved rounds; ms per call, median (min-max)\n", kSessions, rounds);
  std::printf("%-22s %8s %8s  %-26s %-26s %-26s %-22s %s\n", "case", "rows", "peer rows", "store Search",
              "store SearchEach", "peer", "ratio Search", "ratio SearchEach");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::printf("%-22s %8zu %8zu  %-26s %-26s %-26s %-22s %s  (peer: %s)\n", cases[i].name, figs[i].ourRows,
                figs[i].peerRows, MedianSpread(figs[i].ours).c_str(), MedianSpread(figs[i].each).c_str(),
                MedianSpread(figs[i].peer).c_str(), MedianSpread(figs[i].ratio).c_str(),
                MedianSpread(figs[i].eachRatio).c_str(), IsFTSPeer(cases[i]) ? "plain FTS5 match" : "same statement");
  }
  std::printf("goal: text queries within 1.1x of the plain FTS5 match\n");
  // Both connections are closed before the directory that holds the database may be removed.
  gStore.reset();
  sqlite3_close(gDirect);
  // SEARCH_BENCH_KEEP=1 keeps the seeded database for a look with sqlite3.
  if (std::getenv("SEARCH_BENCH_KEEP") != nullptr) {
    std::printf("database kept: %s\n", path.c_str());
  } else {
    fs::remove_all(dir);
  }
  return 0;
}
