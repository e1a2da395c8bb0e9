#include "shopsuite/bom_reconcile.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "base/text_case.h"
#include "base/text_space.h"
#include "base/utf8.h"

namespace spindrake::shopsuite {

namespace {

const RE2& cadExtensionPattern() {
  static const RE2 re(R"re((?i)\.(?:step|stp|dxf|iges|igs|svg|stl|prt|sldprt)$)re");
  return re;
}
const RE2& revisionSuffixPattern() {
  static const RE2 re(R"re((?i)(?:[_\-\s]+(?:rev[_\-\s]*[a-z0-9]+|v\d+))$)re");
  return re;
}
const RE2& nonWordPattern() {
  static const RE2 re(R"re([^\p{L}\p{Nd}]+)re");
  return re;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Folds names of the same part together: no CAD extension, no revision
// suffix, lower case, words of letters and digits joined by single spaces.
// The patterns run only where they can match (an extension needs a dot, a
// revision a "v"), and plain ASCII text is split into words by hand. The
// result goes into `out`, whose buffer is kept.
void normalizePartIdentifier(std::string_view text, std::string& out) {
  text = base::TrimSpace(text);
  std::string s;
  if (text.find('.') != std::string_view::npos || text.find_first_of("vV") != std::string_view::npos) {
    s.assign(text);
    if (s.find('.') != std::string::npos) {
      RE2::Replace(&s, cadExtensionPattern(), "");
    }
    if (s.find_first_of("vV") != std::string::npos) {
      RE2::Replace(&s, revisionSuffixPattern(), "");
    }
    text = s;
  }
  out.clear();
  if (!isASCII(text)) {
    out = base::ToLower(text);  // also makes the text valid UTF-8 for the class below
    if (!isASCII(out)) {
      RE2::GlobalReplace(&out, nonWordPattern(), " ");
      out.assign(base::TrimSpace(out));
      return;
    }
    s = std::move(out);
    text = s;
    out.clear();
  }
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) {
        out.push_back(' ');
      }
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
}

// The characters of `s` into `out`, whose buffer is kept.
void runes(std::string_view s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  if (isASCII(s)) {
    out.append(s.begin(), s.end());
    return;
  }
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
}

// Edit distance, or any value above `limit` once the distance is known to
// exceed it (every row's least value bounds the final one from below). One
// row of the table is kept between comparisons.
size_t levenshteinDistance(const std::u32string& a, const std::u32string& b, size_t limit,
                           std::vector<size_t>& row) {
  if (a.empty()) {
    return b.size();
  }
  if (b.empty()) {
    return a.size();
  }
  row.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];  // the previous row's value at j - 1
    row[0] = i;
    size_t least = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      least = std::min(least, row[j]);
      diagonal = above;
    }
    if (least > limit) {
      return least;
    }
  }
  return row[b.size()];
}

// The characters of a name as bit masks of their places, for the
// bit-parallel edit distance below (names of at most 64 characters).
struct PlaceMasks {
  bool usable = false;
  size_t length = 0;
  std::array<std::uint64_t, 128> ascii{};
  std::vector<std::pair<char32_t, std::uint64_t>> other;

  // Made when a row's name first needs them; `Forget` at each new row.
  void Forget() { built_ = false; }
  void Ensure(const std::u32string& s) {
    if (built_) {
      return;
    }
    built_ = true;
    for (char32_t c : last_) {
      if (c < 128) {
        ascii[c] = 0;
      }
    }
    other.clear();
    last_.clear();
    usable = !s.empty() && s.size() <= 64;
    length = s.size();
    if (!usable) {
      return;
    }
    last_ = s;
    for (size_t i = 0; i < s.size(); ++i) {
      maskOf(s[i]) |= std::uint64_t{1} << i;
    }
  }
  std::uint64_t& maskOf(char32_t c) {
    if (c < 128) {
      return ascii[c];
    }
    for (auto& [k, m] : other) {
      if (k == c) {
        return m;
      }
    }
    return other.emplace_back(c, 0).second;
  }
  std::uint64_t find(char32_t c) const {
    if (c < 128) {
      return ascii[c];
    }
    for (const auto& [k, m] : other) {
      if (k == c) {
        return m;
      }
    }
    return 0;
  }

 private:
  bool built_ = false;
  std::u32string last_;
};

// The edit distance of the masked name to `text`, a column of the table in
// one machine word per character of `text` (Myers, as Hyyro writes it).
size_t bitParallelDistance(const PlaceMasks& pattern, const std::u32string& text) {
  const std::uint64_t last = std::uint64_t{1} << (pattern.length - 1);
  std::uint64_t pv = ~std::uint64_t{0};
  std::uint64_t mv = 0;
  size_t score = pattern.length;
  for (char32_t c : text) {
    const std::uint64_t eq = pattern.find(c);
    const std::uint64_t xv = eq | mv;
    const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    std::uint64_t ph = mv | ~(xh | pv);
    std::uint64_t mh = pv & xh;
    if ((ph & last) != 0) {
      ++score;
    } else if ((mh & last) != 0) {
      --score;
    }
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
  }
  return score;
}

// The distinct words of the solids' folded names, numbered: names share
// words by number. A row's word that no solid has gets a number of its
// own, above the solids'.
class WordNumbers {
 public:
  std::uint32_t OfSolid(std::string_view w) {
    return known_.try_emplace(std::string(w), static_cast<std::uint32_t>(known_.size())).first->second;
  }
  // `unknown` counts the row name's words that no solid has.
  std::uint32_t OfRow(std::string_view w, std::uint32_t& unknown) const {
    if (auto it = known_.find(w); it != known_.end()) {
      return it->second;
    }
    return kUnknown + unknown++;
  }

 private:
  static constexpr std::uint32_t kUnknown = std::uint32_t{1} << 31;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> known_;
};

// A normalized name prepared for comparisons: its characters and its
// distinct words (as sorted numbers).
struct FoldedName {
  std::string text;
  std::u32string chars;
  std::vector<std::uint32_t> words;
  // How many characters fall in each of 64 classes (by code point modulo 64).
  std::array<uint32_t, 64> classes{};

  // Folds `name` (a solid's when `solid`), keeping the buffers of the name
  // folded before.
  void Fold(std::string_view name, WordNumbers& numbers, bool solid) {
    normalizePartIdentifier(name, text);
    runes(text, chars);
    classes.fill(0);
    for (char32_t c : chars) {
      ++classes[c % 64];
    }
    words.clear();
    std::uint32_t unknown = 0;
    // The folded text is words joined by single spaces.
    std::vector<std::string_view>& distinct = scratch_;
    distinct.clear();
    for (size_t at = 0; at < text.size();) {
      const size_t space = std::min(text.find(' ', at), text.size());
      distinct.emplace_back(text.data() + at, space - at);
      at = space + 1;
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::string_view w : distinct) {
      words.push_back(solid ? numbers.OfSolid(w) : numbers.OfRow(w, unknown));
    }
    std::sort(words.begin(), words.end());
  }

 private:
  std::vector<std::string_view> scratch_;
};

// Distinct words both names have.
size_t sharedWords(const FoldedName& a, const FoldedName& b) {
  size_t n = 0;
  auto i = a.words.begin();
  auto j = b.words.begin();
  while (i != a.words.end() && j != b.words.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// A lower bound of the edit distance: the characters one name has beyond
// the other must each be inserted, removed or replaced (counted by class,
// which can only lower the count).
size_t bagDistance(const FoldedName& a, const FoldedName& b) {
  // The larger excess of the two is half of (all differences + the length
  // difference); one sum of differences, which the compiler vectorizes.
  std::uint64_t differences = 0;
  for (size_t k = 0; k < a.classes.size(); ++k) {
    const std::uint32_t x = a.classes[k];
    const std::uint32_t y = b.classes[k];
    differences += x > y ? x - y : y - x;
  }
  const size_t na = a.chars.size();
  const size_t nb = b.chars.size();
  return static_cast<size_t>((differences + (na > nb ? na - nb : nb - na)) / 2);
}

constexpr double kFuzzyThreshold = 0.55;

double fuzzyScore(double jaccard, double ratio) {
  double score = std::max(0.75 * jaccard + 0.25 * ratio, 0.85 * ratio);
  if (score > 0.89) {
    score = 0.89;
  }
  return std::round(score * 1000) / 1000;
}

// Word overlap blended with edit distance; never above 0.89, so a fuzzy
// match always ranks below a normalized one. Below `floor` the score is
// returned as 0: the edit distance is computed only while it can still
// reach `floor`, after cheaper bounds (word counts, length and character
// differences) have not ruled it out.
double fuzzySimilarity(const FoldedName& a, PlaceMasks& aMasks, const FoldedName& b, double floor,
                       std::vector<size_t>& scratch) {
  if (a.text.empty() || b.text.empty()) {
    return 0;
  }
  const size_t longest = std::max(a.chars.size(), b.chars.size());
  const auto ratioAt = [longest](size_t dist) {
    return 1.0 - static_cast<double>(dist) / static_cast<double>(longest);
  };
  const size_t lengthGap = longest - std::min(a.chars.size(), b.chars.size());
  const size_t fewerWords = std::min(a.words.size(), b.words.size());
  const size_t moreWords = std::max(a.words.size(), b.words.size());
  const double bestJaccard = moreWords < 1 ? 0 : static_cast<double>(fewerWords) / static_cast<double>(moreWords);
  // Most pairs end here; below floor by more than the rounding can lift.
  const double bestRatio = ratioAt(lengthGap);
  if (std::max(0.75 * bestJaccard + 0.25 * bestRatio, 0.85 * bestRatio) < floor - 0.001) {
    return 0;
  }
  const size_t inter = sharedWords(a, b);
  const size_t uni = a.words.size() + b.words.size() - inter;
  const double jaccard = uni < 1 ? 0 : static_cast<double>(inter) / static_cast<double>(uni);
  // The score falls as the distance grows: the length difference, then the
  // character counts, may already keep it below `floor`.
  if (fuzzyScore(jaccard, bestRatio) < floor) {
    return 0;
  }
  const size_t least = std::max(lengthGap, bagDistance(a, b));
  if (fuzzyScore(jaccard, ratioAt(least)) < floor) {
    return 0;
  }
  aMasks.Ensure(a.chars);
  if (aMasks.usable) {
    const double score = fuzzyScore(jaccard, ratioAt(bitParallelDistance(aMasks, b.chars)));
    return score < floor ? 0 : score;
  }
  // A long name: the table is filled only while the distance can still
  // reach `floor`.
  size_t limit = least;
  while (limit < longest && fuzzyScore(jaccard, ratioAt(limit + 1)) >= floor) {
    ++limit;
  }
  const size_t dist = levenshteinDistance(a.chars, b.chars, limit, scratch);
  if (dist > limit) {
    return 0;
  }
  return fuzzyScore(jaccard, ratioAt(dist));
}

constexpr int kRankFuzzy = 1;
constexpr int kRankNormalized = 2;
constexpr int kRankExact = 3;

std::string_view tierOfRank(int rank) {
  switch (rank) {
    case kRankExact:
      return kTierExact;
    case kRankNormalized:
      return kTierNormalized;
    default:
      return kTierFuzzy;
  }
}

struct PreparedSolid {
  const SessionSolid* solid;
  std::string_view trimmedID;    // into solid->ID
  std::string_view trimmedName;  // into solid->Name
  FoldedName name;
  FoldedName id;
};

// A solid that matched a row, before the kept few are written out.
struct Found {
  const PreparedSolid* solid;
  int rank;
  double confidence;
};

// Matches names against the solids, prepared once; the scratch space is
// kept from one name to the next.
class NameMatcher {
 public:
  explicit NameMatcher(const std::vector<SessionSolid>& solids) {
    prepared_.resize(solids.size());
    for (size_t i = 0; i < solids.size(); ++i) {
      PreparedSolid& p = prepared_[i];
      p.solid = &solids[i];
      p.trimmedID = base::TrimSpace(solids[i].ID);
      p.trimmedName = base::TrimSpace(solids[i].Name);
      p.name.Fold(solids[i].Name, words_, true);
      p.id.Fold(solids[i].ID, words_, true);
    }
    found_.reserve(prepared_.size());
  }

  // `part` is a trimmed, non-empty name.
  NameMatch Match(std::string_view part) {
    FoldedName& folded = row_;
    folded.Fold(part, words_, false);
    masks_.Forget();
    found_.clear();
    for (const PreparedSolid& p : prepared_) {
      if (part == p.trimmedID || part == p.trimmedName) {
        found_.push_back(Found{&p, kRankExact, 1.0});
      } else if (!folded.text.empty() && (folded.text == p.name.text || folded.text == p.id.text)) {
        found_.push_back(Found{&p, kRankNormalized, 0.95});
      } else {
        const double confidence = std::max(fuzzySimilarity(folded, masks_, p.name, kFuzzyThreshold, scratch_),
                                           fuzzySimilarity(folded, masks_, p.id, kFuzzyThreshold, scratch_));
        if (confidence >= kFuzzyThreshold) {
          found_.push_back(Found{&p, kRankFuzzy, confidence});
        }
      }
    }
    NameMatch out;
    if (found_.empty()) {
      return out;
    }
    // A total order (no two solids tie on every key), so only the kept
    // few need to be in order.
    const size_t kept = std::min(found_.size(), kMaxMatchCandidates);
    std::partial_sort(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(kept), found_.end(),
                      [](const Found& a, const Found& b) {
                        if (a.confidence != b.confidence) {
                          return a.confidence > b.confidence;
                        }
                        if (a.rank != b.rank) {
                          return a.rank > b.rank;
                        }
                        if (a.solid->solid->Name != b.solid->solid->Name) {
                          return a.solid->solid->Name < b.solid->solid->Name;
                        }
                        return a.solid->solid->ID < b.solid->solid->ID;
                      });
    std::vector<MatchCandidate>& candidates = out.Candidates.emplace();
    candidates.reserve(kept);
    for (size_t k = 0; k < kept; ++k) {
      const Found& f = found_[k];
      candidates.push_back(MatchCandidate{f.solid->solid->ID, f.solid->solid->Name, tierOfRank(f.rank), f.confidence});
    }
    const MatchCandidate& best = candidates.front();
    out.MatchTier = best.MatchTier;
    out.Confidence = best.Confidence;
    out.MatchedSolidID = best.SolidID;
    out.MatchedSolidName = best.SolidName;
    return out;
  }

 private:
  WordNumbers words_;
  std::vector<PreparedSolid> prepared_;
  FoldedName row_;
  std::vector<size_t> scratch_;
  PlaceMasks masks_;
  std::vector<Found> found_;
};

}  // namespace

BOMRowMatches::BOMRowMatches(std::vector<ParsedBOMRow> rows, std::vector<SessionSolid> solids,
                             std::shared_ptr<const std::string> text)
    : text_(std::move(text)), parsed_(std::move(rows)), solids_(std::move(solids)) {
  NameMatcher matcher(solids_);
  // Rows point at their matches, so the list never grows past its reserve.
  names_.reserve(parsed_.size() + 1);
  const NameMatch& nameless = names_.emplace_back(NameMatch{.Candidates = std::vector<MatchCandidate>{}});
  // Trimmed part name -> its match: a spreadsheet names a part on many rows.
  std::unordered_map<std::string_view, const NameMatch*> byName;
  byName.reserve(parsed_.size());
  rows_.reserve(parsed_.size());
  for (const ParsedBOMRow& row : parsed_) {
    const NameMatch* match = &nameless;
    if (const std::string_view part = base::TrimSpace(row.PartName); !part.empty()) {
      auto [it, added] = byName.try_emplace(part, nullptr);
      if (added) {
        it->second = &names_.emplace_back(matcher.Match(part));
      }
      match = it->second;
    }
    const bool hasError = std::any_of(row.Issues.begin(), row.Issues.end(),
                                      [](const CSVRowIssue& i) { return i.Severity == kSeverityError; });
    const ReconciliationAction action = hasError                         ? kActionSkip
                                        : !match->MatchedSolidID.empty() ? kActionMap
                                                                         : kActionNonCAD;
    rows_.push_back(CSVReconciliationRow{&row, match, action});
  }
}

BOMRowMatches MatchBOMRows(std::vector<ParsedBOMRow> rows, std::vector<SessionSolid> solids,
                           std::shared_ptr<const std::string> text) {
  return BOMRowMatches(std::move(rows), std::move(solids), std::move(text));
}

ManualBOMLineItem CSVReconciliationRow::ToManualLineItem(std::string id) const {
  ManualBOMLineItem item;
  item.ID = std::move(id);
  item.PartName = std::string(Row->PartName);
  item.Material = std::string(Row->Material);
  item.ThicknessMm = Row->ThicknessMM;
  if (auto label = base::TrimSpace(Row->ProfileLabel); !label.empty()) {
    item.ProfileLabel = std::string(label);
  }
  item.Quantity = Row->Quantity;
  item.UnitPrice = Row->UnitCost;
  if (auto notes = base::TrimSpace(Row->Notes); !notes.empty()) {
    item.Notes = std::string(notes);
  }
  return item;
}

}  // namespace spindrake::shopsuite
