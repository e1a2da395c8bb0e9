// Metadata normalisation, the key/value and full-text rows, and date rules.
#include <ctime>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text_space.h"
#include "base/utf8.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

namespace {

// Turns loosely formed session input into the values the database keeps, and writes the key/value
// and search rows that go with them. mergeSessionFields settles the fields from the incoming
// record and the stored row; writeSessionTextTx takes that result, replaces the key/value rows if
// metadata was given, and passes the effective metadata as search text to syncSessionFTSTx, which
// ends by linking the new search row to the session. The date helpers reduce timestamps or bare
// dates to a calendar day. The write methods run on the caller's transaction and leave the commit
// to it.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Accepts exactly n ASCII digits, without sign or space, and leaves out untouched on failure.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// YYYY-MM-DD with the day inside its month.
bool ValidDate(std::string_view s, int& y, int& m, int& d) {
  // The length test comes first because it guards the fixed positions read after it. Only the
  // first ten characters are judged, so callers decide what may follow the date.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !ReadDigits(s, 0, 4, y) || !ReadDigits(s, 5, 2, m) ||
      !ReadDigits(s, 8, 2, d)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) {
    return false;
  }
  // For 2024-02-29 the limit is 28 + 1 = 29 and the date passes; for 2023-02-29 it stays 28 and
  // the date fails.
  int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

// "date T time" or "date time" with an optional fraction and no zone, read
// as UTC.
std::optional<SysTime> ParseZoneless(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 19 || !ValidDate(s, y, mo, d) || (s[10] != 'T' && s[10] != ' ') || !ReadDigits(s, 11, 2, h) ||
      s[13] != ':' || !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  // Position 19 is just past the seconds. A fraction needs at least one digit and is checked but
  // dropped, so "2024-05-01 10:20:30.25" gives 10:20:30, while a trailing "." or "Z" is refused.
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The common stored form, a flat object of plain strings without escapes,
// read into `out` without building a JSON tree. Entries of `out` are reused
// while the keys come in the map's own order, as stored; false (and `out`
// left in any state) when the text is not of that form.
bool ParseFlatStringObjectInto(std::string_view t, Metadata& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
      ++i;
    }
  };
  // Yields a view into the input without copying. A backslash or control character gives up on the
  // quick form, since the view would then differ from the decoded value or the text would not be
  // valid JSON.
  auto str = [&](std::string_view& s) {
    if (i >= t.size() || t[i] != '"') {
      return false;
    }
    size_t start = ++i;
    while (i < t.size() && t[i] != '"') {
      if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) {
        return false;
      }
      ++i;
    }
    if (i >= t.size()) {
      return false;
    }
    s = t.substr(start, i - start);
    ++i;
    return base::ValidUTF8(s);
  };
  // Marks the first old entry not yet matched; the entries before it already hold values from this
  // text.
  auto next = out.begin();
  ws();
  if (i >= t.size() || t[i++] != '{') {
    return false;
  }
  ws();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view k, v;
      ws();
      if (!str(k)) {
        return false;
      }
      ws();
      if (i >= t.size() || t[i++] != ':') {
        return false;
      }
      ws();
      if (!str(v)) {
        return false;
      }
      if (next != out.end() && next->first == k) {
        next->second.assign(v);
        ++next;
      } else {
        // Out of the map's order (or a key again, the last one counts).
        out.erase(next, out.end());
        next = out.end();
        out[std::string(k)].assign(v);
      }
      ws();
      if (i < t.size() && t[i] == ',') {
        ++i;
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws();
  if (i != t.size()) {
    return false;
  }
  // Old entries beyond the last matched key are not in the text and must not survive.
  out.erase(next, out.end());
  return true;
}

}  // namespace

// Keys that are blank after trimming are dropped. If two keys become equal by trimming, the one
// later in the map's order supplies the value.
Metadata normalizeMetadataMap(const Metadata& m) {
  Metadata out;
  for (const auto& [k, v] : m) {
    std::string_view key = base::TrimSpace(k);
    if (key.empty()) {
      continue;
    }
    out[std::string(key)] = std::string(base::TrimSpace(v));
  }
  return out;
}

Metadata parseMetadataJSON(std::string_view text) {
  Metadata out;
  parseMetadataJSONInto(text, out);
  return out;
}

// Tries the flat form first and falls back to the full parser for escapes and other shapes. Text
// that is not an object of strings gives an empty map, not an error.
void parseMetadataJSONInto(std::string_view text, Metadata& out) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "null" || t == "{}") {
    out.clear();
    return;
  }
  if (ParseFlatStringObjectInto(t, out)) {
    return;
  }
  // The failed quick attempt may have left some entries behind.
  out.clear();
  auto parsed = base::ParseJSON(t);
  if (!parsed || !parsed->is_object()) {
    return;
  }
  for (const auto& [k, v] : parsed->items()) {
    // One value that is not a string discards the whole map, including the entries already read.
    if (!v.is_string()) {
      out.clear();
      return;
    }
    out[k] = v.get<std::string>();
  }
}

// Keys are searchable too, even when their value is blank: lot = "7" and note = " " give "lot 7
// note".
std::string buildMetadataText(const Metadata& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) {
      out += ' ';
    }
    out += k;
    std::string_view value = base::TrimSpace(v);
    if (!value.empty()) {
      out += ' ';
      out += value;
    }
  }
  return out;
}

// Uses the machine's time zone, so the same instant can give different days on different machines.
std::string localDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string nowUTC(SysTime now) { return base::FormatRFC3339Nano(now); }

std::string extractISODate(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) {
    return {};
  }
  int y = 0, m = 0, d = 0;
  // A bare date names a day, not an instant, so it is returned as it stands without a time zone
  // shift.
  if (t.size() == 10 && ValidDate(t, y, m, d)) {
    return std::string(t);
  }
  if (t.size() >= 10 && ValidDate(t, y, m, d)) {
    // A full timestamp is moved to the local day: 2024-05-01T23:30:00Z gives 2024-05-02 on a
    // machine two hours ahead of UTC. If neither time format fits, the valid leading date is kept.
    if (auto ts = base::ParseRFC3339(t)) {
      return localDate(*ts);
    }
    if (auto ts = ParseZoneless(t)) {
      return localDate(*ts);
    }
    return std::string(t.substr(0, 10));
  }
  return {};
}

// The first source with a valid date wins: the given day, then the creation time, then today, so
// the result is never empty.
std::string normalizeCreatedOn(std::string_view createdOn, std::string_view createdAt, SysTime now) {
  std::string d = extractISODate(createdOn);
  if (d.empty()) {
    d = extractISODate(createdAt);
  }
  if (d.empty()) {
    d = localDate(now);
  }
  return d;
}

// Replaces the whole set: keys absent from m are gone afterwards, and an empty m just clears the
// rows.
Status replaceMetadataKVTx(base::sqlite::Transaction& tx, std::string_view processID, const Metadata& m) {
  auto& db = tx.db();
  auto del = db.Prepare("DELETE FROM session_metadata_kv WHERE process_id = ?");
  // A failed prepare is folded into the same status as a failed bind or run, so one check below
  // covers all three.
  Status st = del ? del->BindAll(processID) : Status(base::Fail(del.error()));
  if (st) {
    st = del->Exec();
  }
  if (!st) {
    return base::Fail(base::Wrapf(st.error(), "clear metadata kv for {}: {}", base::Quote(processID)));
  }
  if (m.empty()) {
    return {};
  }
  auto ins = db.Prepare("INSERT INTO session_metadata_kv (process_id, meta_key, meta_value) VALUES (?, ?, ?)");
  for (const auto& [k, v] : m) {
    Status one = ins ? ins->BindAll(processID, k, v) : Status(base::Fail(ins.error()));
    if (one) {
      one = ins->Exec();
      // The statement is prepared once for all pairs and has to be reset before the next pair can
      // be bound.
      ins->Reset();
    }
    if (!one) {
      return base::Fail(base::Wrapf(one.error(), "insert metadata kv ({}={}) for {}: {}", base::Quote(k),
                                    base::Quote(v), base::Quote(processID)));
    }
  }
  return {};
}

// An incoming value normally beats the stored one, and a blank counts as not given. The creation
// time and day work the other way round: once stored, they are kept. A null stored means that
// there is no row yet.
MergedSessionFields mergeSessionFields(const SessionRecord& record, const StoredSessionFields* stored, SysTime now) {
  auto orStored = [&](std::string v, const std::string StoredSessionFields::*field) {
    if (v.empty() && stored != nullptr) {
      v = stored->*field;
    }
    return v;
  };
  MergedSessionFields m;
  m.fileID = orStored(std::string(base::TrimSpace(record.FileID)), &StoredSessionFields::fileID);
  m.sha = orStored(base::ToLowerASCII(base::TrimSpace(record.FileSHA256)), &StoredSessionFields::sha);
  m.name = orStored(std::string(base::TrimSpace(record.OriginalFilename)), &StoredSessionFields::name);
  m.profile = orStored(std::string(base::TrimSpace(record.PrimaryProfile)), &StoredSessionFields::profile);
  m.solids = record.SolidCount;
  // Zero means that no count was given, so a stored 5 survives an incoming 0.
  if (m.solids == 0 && stored != nullptr && stored->solids > 0) {
    m.solids = stored->solids;
  }
  // The flag only ever turns on: an incoming false does not clear a stored true.
  m.is2D = (record.Is2DVector || (stored != nullptr && stored->is2D != 0)) ? 1 : 0;
  if (stored != nullptr && !stored->createdAt.empty()) {
    m.createdAt = stored->createdAt;
  } else {
    m.createdAt = std::string(base::TrimSpace(record.CreatedAt));
    if (m.createdAt.empty()) {
      m.createdAt = nowUTC(now);
    }
  }
  if (stored != nullptr && !stored->createdOn.empty()) {
    m.createdOn = stored->createdOn;
  } else {
    m.createdOn = normalizeCreatedOn(base::TrimSpace(record.CreatedOn), m.createdAt, now);
  }
  // The stored access time is not consulted; a record without one counts as accessed now.
  m.lastAccessed = std::string(base::TrimSpace(record.LastAccessedAt));
  if (m.lastAccessed.empty()) {
    m.lastAccessed = nowUTC(now);
  }
  m.given = normalizeMetadataMap(record.Metadata);
  // Given metadata replaces the stored set as a whole, without merging by key. Otherwise the
  // stored text is kept as it is, and its parsed form still feeds the search text.
  if (!m.given.empty()) {
    m.effective = m.given;
    m.metadataJSON = base::DumpJSON(nlohmann::json(m.given));
  } else if (stored == nullptr) {
    m.metadataJSON = "{}";
  } else {
    m.effective = parseMetadataJSON(stored->metadataJSON);
    m.metadataJSON = base::TrimSpace(stored->metadataJSON).empty() ? "{}" : stored->metadataJSON;
  }
  return m;
}

Status writeSessionTextTx(base::sqlite::Transaction& tx, std::string_view processID, const MergedSessionFields& m) {
  // Without given metadata the existing key/value rows stay, but the search row is rewritten in
  // any case because the name, profile or day may have changed.
  if (!m.given.empty()) {
    if (auto kv = replaceMetadataKVTx(tx, processID, m.given); !kv) {
      return kv;
    }
  }
  return syncSessionFTSTx(tx, processID, m.name, m.profile, m.createdOn, buildMetadataText(m.effective));
}

// Deletes and inserts instead of updating, so the search row may get a new rowid; that is why the
// link is renewed at the end.
Status syncSessionFTSTx(base::sqlite::Transaction& tx, std::string_view processID, std::string_view originalFilename,
                        std::string_view primaryProfile, std::string_view createdOn, std::string_view metadataText) {
  auto& db = tx.db();
  auto del = db.Prepare("DELETE FROM sessions_fts WHERE process_id = ?");
  Status st = del ? del->BindAll(processID) : Status(base::Fail(del.error()));
  if (st) {
    st = del->Exec();
  }
  if (!st) {
    return base::Fail(base::Wrapf(st.error(), "delete fts row for {}: {}", base::Quote(processID)));
  }
  auto ins = db.Prepare(
      "INSERT INTO sessions_fts (process_id, original_filename, primary_profile, created_on, metadata_text) "
      "VALUES (?, ?, ?, ?, ?)");
  st = ins ? ins->BindAll(processID, originalFilename, primaryProfile, createdOn, metadataText)
           : Status(base::Fail(ins.error()));
  if (st) {
    st = ins->Exec();
  }
  if (!st) {
    return base::Fail(base::Wrapf(st.error(), "insert fts row for {}: {}", base::Quote(processID)));
  }
  return linkSessionFTSRowTx(tx, processID);
}

// The session row must exist before this runs: an update that matches no row still succeeds, and
// the link would silently not be set.
Status linkSessionFTSRowTx(base::sqlite::Transaction& tx, std::string_view processID) {
  // Right after the search row's insert, whose rowid this names.
  auto link = tx.db().Prepare("UPDATE sessions SET fts_rowid = last_insert_rowid() WHERE process_id = ?");
  Status st = link ? link->BindAll(processID) : Status(base::Fail(link.error()));
  if (st) {
    st = link->Exec();
  }
  if (!st) {
    return base::Fail(base::Wrapf(st.error(), "link fts row for {}: {}", base::Quote(processID)));
  }
  return {};
}

}  // namespace spindrake::sessionmeta
