#include "shopsuite/bom_reconcile.h"

#include <algorithm>
#include <cmath>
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

// One row of the edit-distance table, kept between comparisons.
size_t levenshteinDistance(const std::u32string& a, const std::u32string& b, std::vector<size_t>& row) {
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
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A normalized name prepared once for comparisons: its characters and its
// distinct words (sorted, as positions in the text, so that the record can
// move).
struct FoldedName {
  std::string text;
  std::u32string chars;
  std::vector<std::pair<size_t, size_t>> words;

  explicit FoldedName(std::string folded) : text(std::move(folded)), chars(runes(text)) {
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

constexpr double kFuzzyThreshold = 0.55;

double fuzzyScore(double jaccard, double ratio) {
  double score = std::max(0.75 * jaccard + 0.25 * ratio, 0.85 * ratio);
  if (score > 0.89) {
    score = 0.89;
  }
  return std::round(score * 1000) / 1000;
}

// Word overlap blended with edit distance; never above 0.89, so a fuzzy
// match always ranks below a normalized one. Scores that cannot reach
// `floor` by their length difference alone are returned as 0 without
// computing the edit distance (it is at least the length difference).
double fuzzySimilarity(const FoldedName& a, const FoldedName& b, double floor, std::vector<size_t>& scratch) {
  if (a.text.empty() || b.text.empty()) {
    return 0;
  }
  const size_t inter = sharedWords(a, b);
  const size_t uni = a.words.size() + b.words.size() - inter;
  const double jaccard = uni < 1 ? 0 : static_cast<double>(inter) / static_cast<double>(uni);
  const size_t longest = std::max(a.chars.size(), b.chars.size());
  const size_t lengthGap = longest - std::min(a.chars.size(), b.chars.size());
  const double bestRatio = 1.0 - static_cast<double>(lengthGap) / static_cast<double>(longest);
  if (fuzzyScore(jaccard, bestRatio) < floor) {
    return 0;
  }
  const size_t dist = levenshteinDistance(a.chars, b.chars, scratch);
  const double ratio = 1.0 - static_cast<double>(dist) / static_cast<double>(longest);
  return fuzzyScore(jaccard, ratio);
}

int tierRank(std::string_view tier) {
  if (tier == kTierExact) {
    return 3;
  }
  if (tier == kTierNormalized) {
    return 2;
  }
  if (tier == kTierFuzzy) {
    return 1;
  }
  return 0;
}

struct PreparedSolid {
  const SessionSolid& solid;
  std::string_view trimmedID;    // into solid.ID
  std::string_view trimmedName;  // into solid.Name
  FoldedName name;
  FoldedName id;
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
  std::vector<CSVReconciliationRow> out;
  out.reserve(rows.size());
  for (ParsedBOMRow& row : rows) {
    CSVReconciliationRow r;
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

    const std::string_view part = base::TrimSpace(row.PartName);
    if (!part.empty()) {
      const FoldedName folded(normalizePartIdentifier(part));
      std::vector<MatchCandidate> candidates;
      candidates.reserve(prepared.size());
      for (const PreparedSolid& p : prepared) {
        std::string_view tier;
        double confidence = 0;
        if (part == p.trimmedID || part == p.trimmedName) {
          tier = kTierExact;
          confidence = 1.0;
        } else if (!folded.text.empty() && (folded.text == p.name.text || folded.text == p.id.text)) {
          tier = kTierNormalized;
          confidence = 0.95;
        } else {
          confidence = std::max(fuzzySimilarity(folded, p.name, kFuzzyThreshold, scratch),
                                fuzzySimilarity(folded, p.id, kFuzzyThreshold, scratch));
          if (confidence < kFuzzyThreshold) {
            continue;
          }
          tier = kTierFuzzy;
        }
        candidates.push_back(MatchCandidate{p.solid.ID, p.solid.Name, std::string(tier), confidence});
      }
      // A total order (no two candidates tie on every key), so an unstable
      // sort gives what a stable one would.
      std::sort(candidates.begin(), candidates.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
        if (a.Confidence != b.Confidence) {
          return a.Confidence > b.Confidence;
        }
        if (const int ra = tierRank(a.MatchTier), rb = tierRank(b.MatchTier); ra != rb) {
          return ra > rb;
        }
        if (a.SolidName != b.SolidName) {
          return a.SolidName < b.SolidName;
        }
        return a.SolidID < b.SolidID;
      });
      if (candidates.size() > kMaxMatchCandidates) {
        candidates.resize(kMaxMatchCandidates);
      }
      if (candidates.empty()) {
        r.Candidates.reset();
      } else {
        const MatchCandidate& best = candidates.front();
        r.MatchTier = best.MatchTier;
        r.Confidence = best.Confidence;
        r.MatchedSolidID = best.SolidID;
        r.MatchedSolidName = best.SolidName;
        r.Candidates = std::move(candidates);
      }
    }
    r.RawPartName = std::move(row.PartName);

    const bool hasError = std::any_of(r.Issues.begin(), r.Issues.end(),
                                      [](const CSVRowIssue& i) { return i.Severity == kSeverityError; });
    if (hasError) {
      r.SuggestedAction = std::string(kActionSkip);
    } else if (!r.MatchedSolidID.empty()) {
      r.SuggestedAction = std::string(kActionMap);
    } else {
      r.SuggestedAction = std::string(kActionNonCAD);
    }
    out.push_back(std::move(r));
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
