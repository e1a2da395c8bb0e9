/*
 * Turns stored time text into the short age or date shown for a session, and ties the row fields
 * to their JSON keys. LastAccessedDisplay picks the text to show; when it has to be computed,
 * FormatRecentTimestamp supplies the current clock and FormatRecentTimestampAt does the work. That
 * function parses the text with ParseStoredTime, which yields a UTC instant plus the offset it was
 * written with. The instant decides the age, and the offset matters only once the age gives way to
 * a date.
 */
#include "vexoapi/records_session_summary.h"

#include <array>
#include <fmt/format.h>

#include "base/text_space.h"

namespace spindrake::vexoapi {

using codec::Field;

namespace {

using Clock = std::chrono::system_clock;

// A stored time and the zone offset it was written with.
struct StampedTime {
  // Already converted to UTC, so it can be compared directly with the system clock.
  Clock::time_point at;
  std::chrono::seconds offset{0};
};

// Checks the length itself, so callers may use it before they know how long the text is. `out` is
// written only on success. Signs and blanks are refused, because each character must be a digit.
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

// Reads, in this order of preference, RFC 3339 (fraction optional), a
// "T"-separated time without zone, a blank-separated time without zone, or a
// date alone. A time without zone is UTC.
std::optional<StampedTime> ParseStoredTime(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0;
  // The order of the tests guards the indexing: the size check comes before s[4] and s[7] are
  // read.
  if (!ReadDigits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !ReadDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, d)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Digits alone do not make a date: 2025-02-30 gets this far and is refused here.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  StampedTime t;
  t.at = sys_days{ymd};
  // A date alone stands for midnight UTC.
  if (s.size() == 10) {
    return t;
  }
  const char sep = s[10];
  int h = 0, mi = 0, sec = 0;
  // The size check must stay ahead of s[13] and s[16]. Seconds stop at 59, so a leap second
  // written as :60 is refused.
  if ((sep != 'T' && sep != ' ') || !ReadDigits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
      !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, sec) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  t.at += hours{h} + minutes{mi} + seconds{sec};
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    std::int64_t ns = 0;
    // Weight in nanoseconds of the first fraction digit. For ".25" the sum is 2 * 100000000 + 5 *
    // 10000000 = 250000000 ns. After nine digits the weight is 0, so longer fractions are read but
    // add nothing and cannot overflow.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
    t.at += duration_cast<Clock::duration>(nanoseconds{ns});
  }
  if (pos == s.size()) {
    return t;
  }
  if (sep != 'T') {
    return std::nullopt;  // the blank-separated form carries no zone
  }
  if (s[pos] == 'Z' && pos + 1 == s.size()) {
    return t;
  }
  int oh = 0, om = 0;
  // Exactly six characters must remain, as in "+02:00"; this also keeps s[pos + 3] in range.
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !ReadDigits(s, pos + 1, 2, oh) ||
      s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  t.offset = seconds{(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1)};
  // The text gave local time, so the offset is subtracted to reach UTC: 09:07 at +02:00 becomes
  // 07:07.
  t.at -= t.offset;
  return t;
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatRecentTimestamp(std::string_view text) { return FormatRecentTimestampAt(text, Clock::now()); }

// Takes `now` as an argument, so the result depends on the inputs alone.
std::string FormatRecentTimestampAt(std::string_view text, Clock::time_point now) {
  using namespace std::chrono;
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return {};
  }
  auto t = ParseStoredTime(trimmed);
  if (!t) {
    return std::string(trimmed);
  }
  const auto d = now - t->at;
  if (d < minutes{1}) {
    return "just now";  // also a time in the future
  }
  // The casts below truncate, so 59 minutes 59 seconds is still "59m ago".
  if (d < hours{1}) {
    return fmt::format("{}m ago", duration_cast<minutes>(d).count());
  }
  if (d < hours{24}) {
    return fmt::format("{}h ago", duration_cast<hours>(d).count());
  }
  // Adding the offset back restores the clock reading as it was written: 07:07 UTC with +02:00
  // shows 09:07 again.
  const auto local = t->at + t->offset;
  // floor, unlike a truncating cast, keeps the time of day non-negative for instants before 1970.
  const auto local_day = floor<days>(local);
  const year_month_day ymd{local_day};
  const hh_mm_ss tod{duration_cast<minutes>(local - local_day)};
  const year_month_day now_ymd{floor<days>(now)};
  const char* mon = kMonths[static_cast<unsigned>(ymd.month()) - 1];
  const unsigned day_of_month = static_cast<unsigned>(ymd.day());
  if (ymd.year() == now_ymd.year()) {
    return fmt::format("{} {}, {:02}:{:02}", mon, day_of_month, tod.hours().count(), tod.minutes().count());
  }
  return fmt::format("{} {}, {:04}, {:02}:{:02}", mon, day_of_month, static_cast<int>(ymd.year()),
                     tod.hours().count(), tod.minutes().count());
}

// When the label and both times are empty, the result is an empty string.
std::string RecentSessionSummary::LastAccessedDisplay() const {
  if (!LastAccessedLabel.empty()) {
    return LastAccessedLabel;
  }
  return FormatRecentTimestamp(LastAccessedAt.empty() ? CreatedAt : LastAccessedAt);
}

// The pointer argument only selects the overload and is never read. The spec is built on the first
// call and lives until the program ends, so the reference may be kept.
const codec::RecordSpec<RecentSessionSummary>& RecordSpecOf(const RecentSessionSummary*) {
  using S = RecentSessionSummary;
  static const codec::RecordSpec<S> spec{
      "RecentSessionSummary",
      {
          Field<&S::ProcessID>("process_id"),
          Field<&S::FileID>("file_id"),
          Field<&S::OriginalFilename>("original_filename"),
          Field<&S::Status>("status"),
          Field<&S::CreatedAt>("created_at"),
          Field<&S::LastAccessedAt>("last_accessed_at"),
          Field<&S::SolidCount>("solid_count"),
          Field<&S::PrimaryProfile>("primary_profile"),
          Field<&S::MachineID>("machine_id"),
          Field<&S::IsSample>("is_sample"),
          Field<&S::Is2DVector>("is_2d_vector"),
          Field<&S::LastAccessedLabel>("last_accessed_label").OmitEmpty(),
          Field<&S::Metadata>("metadata").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<RecentSessionsResponse>& RecordSpecOf(const RecentSessionsResponse*) {
  using R = RecentSessionsResponse;
  static const codec::RecordSpec<R> spec{"RecentSessionsResponse", {Field<&R::Sessions>("sessions")}};
  return spec;
}

}  // namespace spindrake::vexoapi
