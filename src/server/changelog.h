#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace spindrake::server {

struct ChangelogRelease {
  std::string Version;
  std::string Title;
  std::string Notes;
};

// The newest release of a Markdown changelog (one "## " heading per release,
// newest first); all empty when no heading names a release.
ChangelogRelease ParseLatestChangelogRelease(std::string_view markdown);

// Release notes in Markdown read as plain blocks for a page to render with
// its own escaping: "### " headings, "- " or "* " list items (indented
// lines continue an item) and paragraphs; inline `code` is split out.
struct ChangelogSpan {
  std::string Text;
  bool Code = false;
};
struct ChangelogBlock {
  enum class Kind { kHeading, kItem, kParagraph };
  Kind kind = Kind::kParagraph;
  std::vector<ChangelogSpan> Spans;
};
std::vector<ChangelogBlock> ChangelogNoteBlocks(std::string_view notes);

// Our own CHANGELOG.md, carried in the executable.
std::string_view EmbeddedChangelog();

}  // namespace spindrake::server
