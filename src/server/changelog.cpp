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

std::string_view EmbeddedChangelog() {
  return {reinterpret_cast<const char*>(embedded::kChangelogMD), embedded::kChangelogMDSize};
}

}  // namespace spindrake::server
