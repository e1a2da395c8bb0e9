/*
 * Turns changelog Markdown into data with two independent parsers: one picks the first release
 * heading and its notes, the other cuts notes into headings, items and paragraphs made of plain
 * and code spans. Both scan line by line through views and copy what they return. The changelog
 * built into the executable is handed out as a view of its array.
 */
#include "server/changelog.h"

#include <cstddef>
#include <regex>
#include <vector>

#include "base/text_space.h"

namespace spindrake::embedded {
extern const unsigned char kChangelogMD[];
extern const std::size_t kChangelogMDSize;
}  // namespace spindrake::embedded

namespace spindrake::server {

namespace {

// Group 1 is the bare version: "[v1.2.3-rc.1] - notes" yields 1.2.3-rc.1. Three numbers are
// required, so "Unreleased" and "1.2" do not match.
const std::regex& releaseHeading() {
  static const std::regex re(R"(^\[?[vV]?([0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?)\]?(.*)$)");
  return re;
}

// "## x" but not "# x" nor "### x".
bool isLevelTwoHeading(std::string_view trimmed) { return trimmed.starts_with("## "); }

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines[i];
  }
  return out;
}

}  // namespace

ChangelogRelease ParseLatestChangelogRelease(std::string_view markdown) {
  std::string text;
  text.reserve(markdown.size());
  // Only a carriage return directly before a newline is dropped. The views taken below point into
  // text, so it must not change once the scan starts.
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') {
      continue;
    }
    text += markdown[i];
  }
  ChangelogRelease out;
  bool found = false;
  std::vector<std::string_view> notes;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view trimmed = base::TrimSpace(line);
    if (isLevelTwoHeading(trimmed)) {
      // Any level-two heading ends the notes, even one that names no release. Before the first
      // match such headings are skipped along with their lines.
      if (found) {
        break;
      }
      std::string heading(base::TrimSpace(trimmed.substr(3)));
      std::smatch m;
      if (std::regex_match(heading, m, releaseHeading())) {
        out.Version = base::TrimmedCopy(m[1].str());
        out.Title = heading;
        found = true;
      }
    } else if (found) {
      notes.push_back(line);
    }
    if (nl == std::string_view::npos) {
      break;
    }
    rest = rest.substr(nl + 1);
  }
  if (found) {
    out.Notes = base::TrimmedCopy(joinLines(notes));
  }
  return out;
}

namespace {

std::vector<ChangelogSpan> inlineSpans(std::string_view text) {
  std::vector<ChangelogSpan> out;
  bool code = false;
  while (!text.empty()) {
    // Each turn consumes text up to one backtick and flips code: "a `b` c" gives "a ", then "b" as
    // code, then " c".
    auto tick = text.find('`');
    // An unmatched backtick stays text.
    if (tick == std::string_view::npos || (!code && text.find('`', tick + 1) == std::string_view::npos)) {
      out.push_back({std::string(text), code});
      break;
    }
    if (tick > 0) {
      out.push_back({std::string(text.substr(0, tick)), code});
    }
    code = !code;
    text = text.substr(tick + 1);
  }
  return out;
}

}  // namespace

std::vector<ChangelogBlock> ChangelogNoteBlocks(std::string_view notes) {
  std::vector<ChangelogBlock> out;
  std::vector<std::pair<ChangelogBlock::Kind, std::string>> raw;
  bool open = false;  // the last block takes continuation lines
  while (!notes.empty()) {
    auto nl = notes.find('\n');
    std::string_view line = notes.substr(0, nl);
    notes = nl == std::string_view::npos ? std::string_view() : notes.substr(nl + 1);
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) {
      open = false;
      continue;
    }
    if (t.starts_with("#")) {
      std::size_t hashes = t.find_first_not_of('#');
      // Hashes without a following space, as in "#12", are no heading and go on to the checks
      // below.
      if (hashes != std::string_view::npos && t[hashes] == ' ') {
        raw.emplace_back(ChangelogBlock::Kind::kHeading, std::string(base::TrimSpace(t.substr(hashes))));
        open = false;
        continue;
      }
    }
    if (t.starts_with("- ") || t.starts_with("* ")) {
      raw.emplace_back(ChangelogBlock::Kind::kItem, std::string(base::TrimSpace(t.substr(2))));
      open = true;
      continue;
    }
    // open is set only right after a block was added, so raw.back() exists here.
    if (open) {
      raw.back().second += ' ';
      raw.back().second += t;
      continue;
    }
    raw.emplace_back(ChangelogBlock::Kind::kParagraph, std::string(t));
    open = true;
  }
  // Spans are cut after continuation lines are joined, so inline code may run across a line break.
  for (auto& [kind, text] : raw) {
    out.push_back({kind, inlineSpans(text)});
  }
  return out;
}

std::string_view EmbeddedChangelog() {
  return {reinterpret_cast<const char*>(embedded::kChangelogMD), embedded::kChangelogMDSize};
}

}  // namespace spindrake::server
