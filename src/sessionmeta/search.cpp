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
    "s.is_2d_vector, s.created_on, s.created_at, s.last_accessed_at, s.metadata_json";
constexpr std::string_view kOrder = " ORDER BY s.last_accessed_at DESC, s.created_at DESC LIMIT ?";
constexpr std::string_view kOrderOnly = " ORDER BY s.last_accessed_at DESC, s.created_at DESC";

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

Result<std::vector<SessionRecord>> scanSearchRows(base::sqlite::Statement& rows, std::string_view statement) {
  std::vector<SessionRecord> out;
  for (bool first = true;; first = false) {
    auto row = rows.Step();
    if (!row) {
      if (first) {
        return Fail(base::Wrap(row.error(), statement));
      }
      return Fail(Wrapf(row.error(), "iterate search results: {}"));
    }
    if (!*row) {
      break;
    }
    if (rows.ColumnCount() < 11) {
      return Fail(Wrapf(base::Error("unexpected column count"), "scan search result: {}"));
    }
    SessionRecord r;
    r.ProcessID = rows.Text(0);
    r.FileID = rows.Text(1);
    r.FileSHA256 = rows.Text(2);
    r.OriginalFilename = rows.Text(3);
    r.PrimaryProfile = rows.Text(4);
    r.SolidCount = rows.Int64(5);
    r.Is2DVector = rows.Int64(6) != 0;
    r.CreatedOn = rows.Text(7);
    r.CreatedAt = rows.Text(8);
    r.LastAccessedAt = rows.Text(9);
    r.Metadata = parseMetadataJSON(rows.Text(10));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SessionRecord>> Store::Search(const Ctx& ctx, std::string_view query, int limit) {
  std::string q(base::TrimSpace(query));
  if (limit < 1) {
    limit = kDefaultSearchLimit;
  }
  return withDB(ctx, [&](base::sqlite::Database& db) -> Result<std::vector<SessionRecord>> {
    if (IsSHA256(q)) {
      std::string sha = q;
      std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string sql = fmt::format("SELECT {} FROM sessions s WHERE s.file_sha256 = ?{}", kColumns, kOrder);
      auto stmt = db.Prepare(sql);
      base::Status st = stmt ? stmt->BindAll(sha, limit) : base::Status(Fail(stmt.error()));
      if (!st) {
        return Fail(Wrapf(st.error(), "search sessions by sha256: {}"));
      }
      return scanSearchRows(*stmt, "search sessions by sha256");
    }
    ParsedQuery parsed = parseSearchQuery(q);
    if (!q.empty() && parsed.createdOn.empty() && parsed.filters.empty() && parsed.terms.empty()) {
      return std::vector<SessionRecord>{};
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
    if (!match.empty()) {
      conditions.emplace_back("sessions_fts MATCH ?");
      args.push_back(match);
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
    std::string where;
    for (size_t i = 0; i < conditions.size(); ++i) {
      where += i == 0 ? " WHERE " : " AND ";
      where += conditions[i];
    }
    std::string sql;
    if (match.empty()) {
      sql = fmt::format("SELECT {} FROM sessions s{}{}", kColumns, where, kOrder);
    } else {
      // Matches reach their sessions through the rowid link and its index,
      // which holds the order keys: only the rows on the page are read whole.
      sql = fmt::format(
          "SELECT {} FROM sessions s WHERE s.rowid IN (SELECT s.rowid FROM sessions_fts "
          "JOIN sessions s ON s.fts_rowid = sessions_fts.rowid{}{}){}",
          kColumns, where, kOrder, kOrderOnly);
    }
    auto stmt = db.Prepare(sql);
    if (!stmt) {
      return Fail(Wrapf(stmt.error(), "search sessions: {}"));
    }
    int index = 0;
    for (const auto& a : args) {
      if (auto b = stmt->BindText(++index, a); !b) {
        return Fail(Wrapf(b.error(), "search sessions: {}"));
      }
    }
    if (auto b = stmt->BindInt64(++index, limit); !b) {
      return Fail(Wrapf(b.error(), "search sessions: {}"));
    }
    return scanSearchRows(*stmt, "search sessions");
  });
}

}  // namespace spindrake::sessionmeta
