// Session search. Every piece of the user's query reaches SQL as a bound
// value, and every text term reaches FTS5 as one quoted string, so words such
// as AND, NEAR or a column prefix typed by the user are only text.
#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "base/text_space.h"
#include "base/utf8.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

namespace {

using base::Fail;
using base::Wrapf;

constexpr int kDefaultSearchLimit = 20;

constexpr std::string_view kColumns =
    "s.process_id, s.file_id, s.file_sha256, s.original_filename, s.primary_profile, s.solid_count, "
    "s.is_2d_vector, s.created_on, s.created_at, s.last_accessed_at, s.metadata_json, s.status";
constexpr std::string_view kOrder = " ORDER BY s.last_accessed_at DESC, s.created_at DESC LIMIT ?";
constexpr std::string_view kOrderOnly = " ORDER BY s.last_accessed_at DESC, s.created_at DESC";
// Text matches at least this fraction (1/n) of all sessions are read in order.
constexpr int64_t kBroadShare = 8;

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Width of the white-space character at `pos`, or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t pos) {
  auto [r, n] = base::DecodeRune(s.substr(pos));
  if (n == 0 || (r == base::kRuneError && n == 1)) {
    return 0;
  }
  return base::IsSpaceRune(r) ? n : 0;
}

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t n = SpaceAt(s, pos);
    if (n == 0) {
      break;
    }
    pos += n;
  }
  return pos;
}

size_t RuneWidth(std::string_view s, size_t pos) {
  auto [r, n] = base::DecodeRune(s.substr(pos));
  (void)r;
  return n == 0 ? 1 : n;
}

// The end of a run of characters up to white space (quotes and equals signs
// included).
size_t WordEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && SpaceAt(s, pos) == 0) {
    pos += RuneWidth(s, pos);
  }
  return pos;
}

// Reads a quoted text starting at `pos` (on the quote): the text and the
// position after the closing quote, or the end when none closes it.
std::pair<std::string, size_t> ReadQuoted(std::string_view s, size_t pos) {
  const char quote = s[pos];
  std::string out;
  size_t i = pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      size_t n = RuneWidth(s, i + 1);
      out.append(s.substr(i + 1, n));
      i += 1 + n;
      continue;
    }
    if (c == quote) {
      return {out, i + 1};
    }
    out.push_back(c);
    ++i;
  }
  return {out, s.size()};
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsSHA256(std::string_view q) {
  return q.size() == 64 && std::all_of(q.begin(), q.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool HasLetterOrDigit(std::string_view s) {
  static const RE2 kLetterOrDigit("[\\p{L}\\p{Nd}]");
  return RE2::PartialMatch(s, kLetterOrDigit);
}

void AddTerm(ParsedQuery& out, std::string_view word) {
  std::string term = formatFTSTerm(word);
  if (!term.empty()) {
    out.terms.push_back(std::move(term));
  }
}

}  // namespace

std::string formatFTSTerm(std::string_view word) {
  std::string stripped;
  stripped.reserve(word.size());
  for (char c : word) {
    if (c != '*') {
      stripped.push_back(c);
    }
  }
  std::string_view text = base::TrimSpace(stripped);
  if (text.empty() || !HasLetterOrDigit(text)) {
    return {};
  }
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "\"\"";
    } else {
      out.push_back(c);
    }
  }
  out += "\"*";
  return out;
}

ParsedQuery parseSearchQuery(std::string_view q) {
  ParsedQuery out;
  size_t pos = 0;
  for (;;) {
    pos = SkipSpace(q, pos);
    if (pos >= q.size()) {
      break;
    }
    if (IsQuote(q[pos])) {
      auto [phrase, next] = ReadQuoted(q, pos);
      AddTerm(out, phrase);
      pos = next;
      continue;
    }
    const size_t start = pos;
    size_t keyEnd = pos;
    while (keyEnd < q.size() && SpaceAt(q, keyEnd) == 0 && !IsQuote(q[keyEnd]) && q[keyEnd] != '=') {
      keyEnd += RuneWidth(q, keyEnd);
    }
    std::string_view key = q.substr(start, keyEnd - start);
    size_t eq = SkipSpace(q, keyEnd);
    if (!key.empty() && eq < q.size() && q[eq] == '=') {
      size_t v = SkipSpace(q, eq + 1);
      if (v < q.size()) {
        std::string raw;
        if (IsQuote(q[v])) {
          auto [text, next] = ReadQuoted(q, v);
          raw = std::move(text);
          pos = next;
        } else {
          size_t end = WordEnd(q, v);
          raw = std::string(q.substr(v, end - v));
          pos = end;
        }
        std::string value(base::TrimSpace(raw));
        if (EqualFoldASCII(key, "created_on") || EqualFoldASCII(key, "created-on")) {
          if (!value.empty()) {
            std::string date = extractISODate(value);
            out.createdOn = date.empty() ? value : date;
          }
        } else if (!value.empty()) {
          out.filters.push_back(kvFilter{std::string(key), std::move(value)});
        }
        continue;
      }
    }
    size_t end = WordEnd(q, start);
    AddTerm(out, q.substr(start, end - start));
    pos = end;
  }
  return out;
}

namespace {

// Reads the search columns, from `first` on, into `r`, reusing its storage.
void readSearchRow(const base::sqlite::Statement& rows, int first, SessionRecord& r, std::string& scratch) {
  rows.TextInto(first + 0, r.ProcessID);
  rows.TextInto(first + 1, r.FileID);
  rows.TextInto(first + 2, r.FileSHA256);
  rows.TextInto(first + 3, r.OriginalFilename);
  rows.TextInto(first + 4, r.PrimaryProfile);
  r.SolidCount = rows.Int64(first + 5);
  r.Is2DVector = rows.Int64(first + 6) != 0;
  rows.TextInto(first + 7, r.CreatedOn);
  rows.TextInto(first + 8, r.CreatedAt);
  rows.TextInto(first + 9, r.LastAccessedAt);
  rows.TextInto(first + 10, scratch);
  parseMetadataJSONInto(scratch, r.Metadata);
  rows.TextInto(first + 11, r.Status);
}

// The rowids of the text rows that match: a bitmap over their range when
// that takes no more room than the list, else the sorted list.
class MatchedRows {
 public:
  explicit MatchedRows(std::vector<int64_t> sorted) : ids_(std::move(sorted)), size_(ids_.size()) {
    if (ids_.empty()) {
      return;
    }
    const uint64_t span = static_cast<uint64_t>(ids_.back()) - static_cast<uint64_t>(ids_.front());
    if (span / 64 < ids_.size()) {
      base_ = ids_.front();
      bits_.assign(span / 64 + 1, 0);
      for (int64_t id : ids_) {
        const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(base_);
        bits_[at / 64] |= uint64_t{1} << (at % 64);
      }
      ids_ = {};
    }
  }
  size_t size() const { return size_; }
  bool contains(int64_t id) const {
    if (bits_.empty()) {
      return std::binary_search(ids_.begin(), ids_.end(), id);
    }
    if (id < base_) {
      return false;
    }
    const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(base_);
    return at / 64 < bits_.size() && (bits_[at / 64] >> (at % 64) & 1) != 0;
  }

 private:
  std::vector<int64_t> ids_;  // empty once the bitmap holds them
  size_t size_;
  std::vector<uint64_t> bits_;
  int64_t base_ = 0;
};

// Steps `rows` and hands each row to `each`. With `matched`, column 0 is the
// row's text rowid and only rows whose rowid is matched count, at most
// `limit` of them. A failure of the first step is the statement's own and
// reads "<statement>: <cause>"; a later one ends the reading of its rows.
Status scanSearchRows(base::sqlite::Statement& rows, std::string_view statement, const Store::SearchVisitor& each,
                      const MatchedRows* matched = nullptr, int limit = 0) {
  const int first = matched != nullptr ? 1 : 0;
  SessionRecord r;
  std::string metadataJSON;
  int kept = 0;
  for (bool firstStep = true;; firstStep = false) {
    auto row = rows.Step();
    if (!row) {
      if (firstStep) {
        return Fail(base::Wrap(row.error(), statement));
      }
      return Fail(Wrapf(row.error(), "iterate search results: {}"));
    }
    if (!*row) {
      return {};
    }
    if (rows.ColumnCount() < first + 12) {
      return Fail(Wrapf(base::Error("unexpected column count"), "scan search result: {}"));
    }
    if (matched != nullptr && (rows.IsNull(0) || !matched->contains(rows.Int64(0)))) {
      continue;
    }
    readSearchRow(rows, first, r, metadataJSON);
    if (!each(r)) {
      return {};
    }
    if (matched != nullptr && ++kept >= limit) {
      return {};
    }
  }
}

// The rowids of the text rows that match.
Result<MatchedRows> matchedTextRows(base::sqlite::Database& db, const std::string& match) {
  auto stmt = db.Prepare("SELECT rowid FROM sessions_fts WHERE sessions_fts MATCH ?");
  base::Status st = stmt ? stmt->BindText(1, match) : base::Status(Fail(stmt.error()));
  if (!st) {
    return Fail(Wrapf(st.error(), "search sessions: {}"));
  }
  std::vector<int64_t> ids;
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      return Fail(Wrapf(row.error(), "search sessions: {}"));
    }
    if (!*row) {
      break;
    }
    ids.push_back(stmt->Int64(0));
  }
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::sort(ids.begin(), ids.end());
  }
  return MatchedRows(std::move(ids));
}

// About the number of sessions: the highest rowid, which upserts keep.
Result<int64_t> sessionCountEstimate(base::sqlite::Database& db) {
  auto stmt = db.Prepare("SELECT coalesce(max(rowid), 0) FROM sessions");
  if (!stmt) {
    return Fail(Wrapf(stmt.error(), "search sessions: {}"));
  }
  auto row = stmt->Step();
  if (!row) {
    return Fail(Wrapf(row.error(), "search sessions: {}"));
  }
  return *row ? stmt->Int64(0) : 0;
}

}  // namespace

Result<std::vector<SessionRecord>> Store::Search(const Ctx& ctx, std::string_view query, int limit) {
  std::vector<SessionRecord> out;
  Status st = SearchEach(ctx, query, limit, [&](const SessionRecord& r) {
    out.push_back(r);
    return true;
  });
  if (!st) {
    return Fail(st.error());
  }
  return out;
}

Status Store::SearchEach(const Ctx& ctx, std::string_view query, int limit, const SearchVisitor& each) {
  std::string q(base::TrimSpace(query));
  if (limit < 1) {
    limit = kDefaultSearchLimit;
  }
  return withDB(ctx, [&](base::sqlite::Database& db) -> Status {
    if (IsSHA256(q)) {
      std::string sha = q;
      std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string sql = fmt::format("SELECT {} FROM sessions s WHERE s.file_sha256 = ?{}", kColumns, kOrder);
      auto stmt = db.Prepare(sql);
      base::Status st = stmt ? stmt->BindAll(sha, limit) : base::Status(Fail(stmt.error()));
      if (!st) {
        return Fail(Wrapf(st.error(), "search sessions by sha256: {}"));
      }
      return scanSearchRows(*stmt, "search sessions by sha256", each);
    }
    ParsedQuery parsed = parseSearchQuery(q);
    if (!q.empty() && parsed.createdOn.empty() && parsed.filters.empty() && parsed.terms.empty()) {
      return {};
    }
    std::vector<std::string> conditions;
    std::vector<std::string> args;
    std::string match;
    for (const auto& t : parsed.terms) {
      if (!match.empty()) {
        match += ' ';
      }
      match += t;
    }
    if (!parsed.createdOn.empty()) {
      conditions.emplace_back("s.created_on = ?");
      args.push_back(parsed.createdOn);
    }
    for (const auto& f : parsed.filters) {
      conditions.emplace_back(
          "s.process_id IN (SELECT kv.process_id FROM session_metadata_kv kv "
          "WHERE kv.meta_key = ? COLLATE NOCASE AND kv.meta_value = ? COLLATE NOCASE)");
      args.push_back(f.Key);
      args.push_back(f.Value);
    }
    auto whereOf = [&](const std::vector<std::string>& conds) {
      std::string where;
      for (size_t i = 0; i < conds.size(); ++i) {
        where += i == 0 ? " WHERE " : " AND ";
        where += conds[i];
      }
      return where;
    };
    auto prepare = [&](const std::string& sql, const std::vector<std::string>& values,
                       bool withLimit) -> Result<base::sqlite::Statement> {
      auto stmt = db.Prepare(sql);
      if (!stmt) {
        return Fail(Wrapf(stmt.error(), "search sessions: {}"));
      }
      int index = 0;
      for (const auto& a : values) {
        if (auto b = stmt->BindText(++index, a); !b) {
          return Fail(Wrapf(b.error(), "search sessions: {}"));
        }
      }
      if (withLimit) {
        if (auto b = stmt->BindInt64(++index, limit); !b) {
          return Fail(Wrapf(b.error(), "search sessions: {}"));
        }
      }
      return stmt;
    };

    if (match.empty()) {
      auto stmt = prepare(fmt::format("SELECT {} FROM sessions s{}{}", kColumns, whereOf(conditions), kOrder), args,
                          true);
      if (!stmt) {
        return Fail(stmt.error());
      }
      return scanSearchRows(*stmt, "search sessions", each);
    }

    // The text rows that match come first, from FTS5 alone. When they are a
    // good share of all sessions, the sessions are read in order from the
    // index that holds every column shown, and each is kept when its text row
    // matched: no sort and no lookup per match. When they are few, each match
    // reaches its session through the rowid link, and only the page's rows
    // are read whole.
    auto ids = matchedTextRows(db, match);
    if (!ids) {
      return Fail(ids.error());
    }
    if (ids->size() == 0) {
      return {};
    }
    auto sessions = sessionCountEstimate(db);
    if (!sessions) {
      return Fail(sessions.error());
    }
    if (static_cast<int64_t>(ids->size()) * kBroadShare >= *sessions) {
      auto stmt = prepare(fmt::format("SELECT s.fts_rowid, {} FROM sessions s INDEXED BY idx_sessions_search_order{}{}",
                                      kColumns, whereOf(conditions), kOrderOnly),
                          args, false);
      if (!stmt) {
        return Fail(stmt.error());
      }
      return scanSearchRows(*stmt, "search sessions", each, &*ids, limit);
    }
    std::vector<std::string> all = {"sessions_fts MATCH ?"};
    all.insert(all.end(), conditions.begin(), conditions.end());
    std::vector<std::string> values = {match};
    values.insert(values.end(), args.begin(), args.end());
    auto stmt = prepare(fmt::format("SELECT {} FROM sessions s WHERE s.rowid IN (SELECT s.rowid FROM sessions_fts "
                                    "JOIN sessions s ON s.fts_rowid = sessions_fts.rowid{}{}){}",
                                    kColumns, whereOf(all), kOrder, kOrderOnly),
                        values, true);
    if (!stmt) {
      return Fail(stmt.error());
    }
    return scanSearchRows(*stmt, "search sessions", each);
  });
}

}  // namespace spindrake::sessionmeta
