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
// revision a "v"), and plain ASCII text is split into words by hand.
std::string normalizePartIdentifier(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.find('.') != std::string::npos) {
    RE2::Replace(&s, cadExtensionPattern(), "");
  }
  if (s.find_first_of("vV") != std::string::npos) {
    RE2::Replace(&s, revisionSuffixPattern(), "");
  }
  s = base::ToLower(s);  // also makes the text valid UTF-8 for the class below
  if (!isASCII(s)) {
    RE2::GlobalReplace(&s, nonWordPattern(), " ");
    return std::string(base::TrimSpace(s));
  }
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char c : s) {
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
  return out;
}

std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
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

// A normalized name prepared once for comparisons: its characters and its
// distinct words (sorted, as positions in the text, so that the record can
// move).
struct FoldedName {
  std::string text;
  std::u32string chars;
  std::vector<std::pair<size_t, size_t>> words;
  // How many characters fall in each of 64 classes (by code point modulo 64).
  std::array<uint32_t, 64> classes{};

  explicit FoldedName(std::string folded) : text(std::move(folded)), chars(runes(text)) {
    for (char32_t c : chars) {
      ++classes[c % 64];
    }
    for (std::string_view w : base::Fields(text)) {
      words.emplace_back(static_cast<size_t>(w.data() - text.data()), w.size());
    }
    auto less = [this](const auto& x, const auto& y) { return word(x) < word(y); };
    auto same = [this](const auto& x, const auto& y) { return word(x) == word(y); };
    std::sort(words.begin(), words.end(), less);
    words.erase(std::unique(words.begin(), words.end(), same), words.end());
  }
  std::string_view word(const std::pair<size_t, size_t>& w) const {
    return std::string_view(text).substr(w.first, w.second);
  }
};

// Distinct words both names have.
size_t sharedWords(const FoldedName& a, const FoldedName& b) {
  size_t n = 0;
  auto i = a.words.begin();
  auto j = b.words.begin();
  while (i != a.words.end() && j != b.words.end()) {
    const std::string_view x = a.word(*i);
    const std::string_view y = b.word(*j);
    if (x < y) {
      ++i;
    } else if (y < x) {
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
  const SessionSolid& solid;
  std::string_view trimmedID;    // into solid.ID
  std::string_view trimmedName;  // into solid.Name
  FoldedName name;
  FoldedName id;
};

// A solid that matched a row, before the kept few are written out.
struct Found {
  const PreparedSolid* solid;
  int rank;
  double confidence;
};

}  // namespace

std::vector<CSVReconciliationRow> MatchBOMRows(std::vector<ParsedBOMRow> rows, const std::vector<SessionSolid>& solids) {
  std::vector<PreparedSolid> prepared;
  prepared.reserve(solids.size());
  for (const SessionSolid& s : solids) {
    prepared.push_back(PreparedSolid{s, base::TrimSpace(s.ID), base::TrimSpace(s.Name),
                                     FoldedName(normalizePartIdentifier(s.Name)),
                                     FoldedName(normalizePartIdentifier(s.ID))});
  }

  std::vector<size_t> scratch;
  PlaceMasks masks;
  std::vector<Found> found;
  found.reserve(prepared.size());
  std::vector<CSVReconciliationRow> out;
  out.reserve(rows.size());
  // Trimmed part name -> the first row of that name. A spreadsheet names a
  // part on many rows, and its match depends on the name alone.
  std::unordered_map<std::string_view, size_t> matchedBefore;
  matchedBefore.reserve(rows.size());
  for (ParsedBOMRow& row : rows) {
    CSVReconciliationRow& r = out.emplace_back();
    r.RowIndex = row.RowIndex;
    r.Quantity = row.Quantity;
    r.Material = std::move(row.Material);
    r.RawThickness = std::move(row.RawThickness);
    r.ThicknessMM = row.ThicknessMM;
    r.UnitCost = row.UnitCost;
    r.Notes = std::move(row.Notes);
    r.ProfileLabel = std::move(row.ProfileLabel);
    r.MatchTier = std::string(kTierUnmatched);
    r.Candidates.emplace();
    r.Issues = std::move(row.Issues);
    r.RawPartName = std::move(row.PartName);

    // Into the row's own text, which stays where it is: `out` never grows past its reserve.
    const std::string_view part = base::TrimSpace(r.RawPartName);
    if (part.empty()) {
      // No name, no candidates.
    } else if (auto seen = matchedBefore.find(part); seen != matchedBefore.end()) {
      // A name met before matches as it did then.
      const CSVReconciliationRow& first = out[seen->second];
      r.MatchTier = first.MatchTier;
      r.Confidence = first.Confidence;
      r.MatchedSolidID = first.MatchedSolidID;
      r.MatchedSolidName = first.MatchedSolidName;
      r.Candidates = first.Candidates;
    } else {
      matchedBefore.emplace(part, out.size() - 1);
      const FoldedName folded(normalizePartIdentifier(part));
      masks.Forget();
      found.clear();
      for (const PreparedSolid& p : prepared) {
        if (part == p.trimmedID || part == p.trimmedName) {
          found.push_back(Found{&p, kRankExact, 1.0});
        } else if (!folded.text.empty() && (folded.text == p.name.text || folded.text == p.id.text)) {
          found.push_back(Found{&p, kRankNormalized, 0.95});
        } else {
          const double confidence = std::max(fuzzySimilarity(folded, masks, p.name, kFuzzyThreshold, scratch),
                                             fuzzySimilarity(folded, masks, p.id, kFuzzyThreshold, scratch));
          if (confidence >= kFuzzyThreshold) {
            found.push_back(Found{&p, kRankFuzzy, confidence});
          }
        }
      }
      // A total order (no two solids tie on every key), so only the kept
      // few need to be in order.
      const size_t kept = std::min(found.size(), kMaxMatchCandidates);
      std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(),
                        [](const Found& a, const Found& b) {
                          if (a.confidence != b.confidence) {
                            return a.confidence > b.confidence;
                          }
                          if (a.rank != b.rank) {
                            return a.rank > b.rank;
                          }
                          if (a.solid->solid.Name != b.solid->solid.Name) {
                            return a.solid->solid.Name < b.solid->solid.Name;
                          }
                          return a.solid->solid.ID < b.solid->solid.ID;
                        });
      if (kept == 0) {
        r.Candidates.reset();
      } else {
        std::vector<MatchCandidate> candidates;
        candidates.reserve(kept);
        for (size_t k = 0; k < kept; ++k) {
          const Found& f = found[k];
          candidates.push_back(
              MatchCandidate{f.solid->solid.ID, f.solid->solid.Name, std::string(tierOfRank(f.rank)), f.confidence});
        }
        const MatchCandidate& best = candidates.front();
        r.MatchTier = best.MatchTier;
        r.Confidence = best.Confidence;
        r.MatchedSolidID = best.SolidID;
        r.MatchedSolidName = best.SolidName;
        r.Candidates = std::move(candidates);
      }
    }

    const bool hasError = std::any_of(r.Issues.begin(), r.Issues.end(),
                                      [](const CSVRowIssue& i) { return i.Severity == kSeverityError; });
    if (hasError) {
      r.SuggestedAction = std::string(kActionSkip);
    } else if (!r.MatchedSolidID.empty()) {
      r.SuggestedAction = std::string(kActionMap);
    } else {
      r.SuggestedAction = std::string(kActionNonCAD);
    }
  }
  return out;
}

ManualBOMLineItem CSVReconciliationRow::ToManualLineItem(std::string id) const {
  ManualBOMLineItem item;
  item.ID = std::move(id);
  item.PartName = RawPartName;
  item.Material = Material;
  item.ThicknessMm = ThicknessMM;
  if (auto label = base::TrimSpace(ProfileLabel); !label.empty()) {
    item.ProfileLabel = std::string(label);
  }
  item.Quantity = Quantity;
  item.UnitPrice = UnitCost;
  if (auto notes = base::TrimSpace(Notes); !notes.empty()) {
    item.Notes = std::string(notes);
  }
  return item;
}

}  // namespace spindrake::shopsuite
