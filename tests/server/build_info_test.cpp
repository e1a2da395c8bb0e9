/*
 * Checks how build metadata is put together and how changelog text is read. buildInfoFrom merges
 * the build settings with a version and commit found in the checkout, while settingsComplete and
 * checkoutMayFill tell whether the checkout is needed. lookupLocalBuildMeta runs against
 * FakeCheckout, which answers git calls and file reads from memory and notes the order of the
 * reads. The changelog tests cover the choice of the newest release and the splitting of its notes
 * into headings, items and paragraphs.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/os.h"
#include "server/build_info.h"
#include "server/changelog.h"

namespace spindrake::server {
namespace {

TEST(BuildInfoTest, SettingsAndCheckoutValues) {
  struct Case {
    const char* name;
    BuildSettings settings;
    std::string localVersion, localCommit;
    std::string version, commit, shortCommit, date, runID;
    bool release;
  };
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  // Settings are release flag, version, commit, date and run id, followed by the checkout's
  // version and commit. In the first row the settings win over 9.9.9 and abc1234, and the short
  // commit is the first seven characters of the full one. Without either source the values fall
  // back to 0.0.0-dev, dev and local. Those first two placeholders count as missing when they
  // arrive as settings, so the checkout's 3.0.0 and fedcba9 replace them.
  const Case cases[] = {
      {"release build with all settings", {"true", "1.4.0", full, "2026-01-02T03:04:05Z", "77"}, "9.9.9", "abc1234",
       "1.4.0", full, "0123456", "2026-01-02T03:04:05Z", "77", true},
      {"empty settings outside a checkout", {}, "", "", "0.0.0-dev", "dev", "dev", "local", "local", false},
      {"release flag in capitals with blanks", {"  TRUE ", "", "", "", ""}, "", "", "0.0.0-dev", "dev", "dev", "local",
       "local", true},
      {"checkout tag and commit fill a development build", {"", "", "", "", ""}, "2.1.0", "abc1234", "2.1.0",
       "abc1234", "abc1234", "local", "local", false},
      {"placeholder version gives way to the tag", {"", "0.0.0-dev", "dev", "", ""}, "3.0.0", "fedcba9", "3.0.0",
       "fedcba9", "fedcba9", "local", "local", false},
      {"blanks around settings are trimmed", {"false", " 1.2.3 ", " abc ", " d ", " 5 "}, "", "", "1.2.3", "abc", "abc",
       "d", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInfo b = buildInfoFrom(c.settings, c.localVersion, c.localCommit);
    EXPECT_EQ(b.Version, c.version);
    EXPECT_EQ(b.Commit, c.commit);
    EXPECT_EQ(b.ShortCommit, c.shortCommit);
    EXPECT_EQ(b.BuildDate, c.date);
    EXPECT_EQ(b.BuildRunID, c.runID);
    EXPECT_EQ(b.ReleaseBuild, c.release);
    // The platform this test runs on, never a fixed one.
    EXPECT_EQ(b.OS, std::string(platform::kBuildOS));
    EXPECT_FALSE(b.Arch.empty());
  }
}

TEST(BuildInfoTest, JSONKeysInOrder) {
  BuildInfo b = buildInfoFrom({"true", "1.0.0", "abcdef0123", "d", "1"}, "", "");
  nlohmann::json j = b;
  EXPECT_EQ(j["short_commit"], "abcdef0");
  EXPECT_EQ(j["release_build"], true);
  // The count catches a key that is added or dropped without a look at this test.
  EXPECT_EQ(j.size(), 8u);
}

TEST(BuildInfoTest, CompleteSettingsNeedNoCheckout) {
  // Only version and commit matter here; a blank date or run id leaves the settings complete. A
  // placeholder counts as blank, and the release flag does not make up for a missing value.
  EXPECT_TRUE(settingsComplete({"", "1.0.0", "abc", "", ""}));
  EXPECT_FALSE(settingsComplete({"", "0.0.0-dev", "abc", "", ""}));
  EXPECT_FALSE(settingsComplete({"", "1.0.0", "dev", "", ""}));
  EXPECT_FALSE(settingsComplete({"true", "", "", "", ""}));
  // Only a development build missing a value asks the checkout.
  EXPECT_TRUE(checkoutMayFill({"", "", "", "", ""}));
  // One missing value is enough: the version is set, but the commit is still the placeholder.
  EXPECT_TRUE(checkoutMayFill({"false", "1.0.0", "dev", "", ""}));
  EXPECT_FALSE(checkoutMayFill({"", "1.0.0", "abc", "", ""}));
  EXPECT_FALSE(checkoutMayFill({"true", "", "", "", ""}));
  // A release build does not take values from whatever checkout it runs in, even when both are
  // placeholders. The flag is trimmed and compared without regard to case.
  EXPECT_FALSE(checkoutMayFill({" TRUE ", "0.0.0-dev", "dev", "", ""}));
}

// A fake checkout: git answers and files by name.
struct FakeCheckout {
  std::optional<std::string> describe;
  std::optional<std::string> revParse;
  std::map<std::string, std::string> files;
  std::vector<std::string> readOrder;

  // The callbacks hold a pointer to this object, so it must outlive the returned sources.
  localMetaSources sources(std::string runtimeDir = {}) {
    localMetaSources s;
    s.runGit = [this](const std::vector<std::string>& args) -> std::optional<std::string> {
      // Any command other than describe gets the revParse answer. An empty optional stands for a
      // git call that failed.
      return args.at(0) == "describe" ? describe : revParse;
    };
    s.readFile = [this](const std::string& path) -> std::optional<std::string> {
      // Noted before the lookup, so places that were tried without success show up in readOrder
      // too.
      readOrder.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    s.runtimeDir = std::move(runtimeDir);
    return s;
  }
};

TEST(BuildInfoTest, CheckoutLookup) {
  {
    FakeCheckout c{.describe = "v1.4.2\n", .revParse = " abc1234\n"};
    // The line ends and the blank are trimmed and the tag loses its v: "v1.4.2\n" becomes 1.4.2.
    EXPECT_EQ(lookupLocalBuildMeta(c.sources()), std::make_pair(std::string("1.4.2"), std::string("abc1234")));
    EXPECT_TRUE(c.readOrder.empty()) << "a tag makes the changelog unnecessary";
  }
  {
    FakeCheckout c{.describe = std::nullopt, .revParse = std::nullopt};
    c.files["../CHANGELOG.md"] = "## [Unreleased]\n## V2.0.0 - big\n";
    EXPECT_EQ(lookupLocalBuildMeta(c.sources("/rt")).first, "2.0.0");
    // The first place has no file and the second names 2.0.0, so the search ends there and /rt is
    // not read. The capital V is stripped like a small one.
    EXPECT_EQ(c.readOrder, (std::vector<std::string>{"CHANGELOG.md", "../CHANGELOG.md"}));
  }
  {
    // Git answers that hold only a line end count as no answer. The version then comes from the
    // third and last place, while the commit has no other source and stays empty.
    FakeCheckout c{.describe = "\n", .revParse = "\n"};
    c.files["/rt/CHANGELOG.md"] = "## 0.9.1\n";
    auto [v, commit] = lookupLocalBuildMeta(c.sources("/rt"));
    EXPECT_EQ(v, "0.9.1");
    EXPECT_EQ(commit, "");
    EXPECT_EQ(c.readOrder.size(), 3u);
  }
  {
    FakeCheckout c;
    c.files["CHANGELOG.md"] = "no releases here\n";
    // A file without a release heading does not end the search: CHANGELOG.md is read, gives
    // nothing, and the parent directory is tried next.
    EXPECT_EQ(lookupLocalBuildMeta(c.sources("  ")).first, "");
    EXPECT_EQ(c.readOrder.size(), 2u) << "a blank runtime directory is not searched";
  }
}

TEST(ChangelogTest, NewestRelease) {
  struct Case {
    const char* name;
    std::string text;
    std::string version, title, notes;
  };
  // The title is the heading's text without the hashes, and the notes run to the next release
  // heading or the end, trimmed and with plain line feeds. Brackets or a leading v around the
  // version are allowed, and so is text after it. "## 1.2" has too few parts and "## release
  // 1.2.3" starts with a word, so the last row passes over both and finds 3.2.1.
  const Case cases[] = {
      {"unreleased section is passed over",
       "# Changelog\n\n## [Unreleased]\n- soon\n\n## [1.4.0] - 2025-01-10\n### Added\n- one\n  - nested\n\n## [1.3.0]\n- old\n",
       "1.4.0", "[1.4.0] - 2025-01-10", "### Added\n- one\n  - nested"},
      {"pre-release with a title", "## v2.0.0-beta.1 Big release\nnotes\n", "2.0.0-beta.1", "v2.0.0-beta.1 Big release",
       "notes"},
      {"no release heading", "# Title\n## Unreleased\n### 1.0.0\n", "", "", ""},
      {"carriage returns", "## 1.0.0\r\nline one\r\nline two\r\n## 0.9.0\r\n", "1.0.0", "1.0.0", "line one\nline two"},
      {"level-three and level-one headings are no sections", "### 9.9.9\n# 8.8.8\n  ## 1.2.3 \nx\n", "1.2.3", "1.2.3",
       "x"},
      {"a heading must match as a whole", "## 1.2\n## release 1.2.3\n## [3.2.1]\n", "3.2.1", "[3.2.1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLatestChangelogRelease(c.text);
    EXPECT_EQ(r.Version, c.version);
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.Notes, c.notes);
  }
}

// Each block as "H:", "I:" or "P:" and its spans, code in backticks.
std::string blocksText(const std::vector<ChangelogBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    // The bar added after each block makes an empty block visible and keeps two neighbours from
    // reading as one.
    out += b.kind == ChangelogBlock::Kind::kHeading ? "H:" : b.kind == ChangelogBlock::Kind::kItem ? "I:" : "P:";
    for (const auto& s : b.Spans) {
      out += s.Code ? "`" + s.Text + "`" : s.Text;
    }
    out += "|";
  }
  return out;
}

TEST(ChangelogTest, NoteBlocks) {
  // An indented line continues its item and neighbouring text lines form one paragraph, joined by
  // a blank in both cases; an empty line ends the block. "#nohash" lacks the blank after the hash
  // and stays text, and markup characters pass through unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"### Added\n- one `a` two\n  more\n* three\n\ntext\nnext line\n", "H:Added|I:one `a` two more|I:three|P:text next line|"},
      {"- `unclosed\n", "I:`unclosed|"},
      {"#nohash\n- <b>&\n", "P:#nohash|I:<b>&|"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(blocksText(ChangelogNoteBlocks(in)), want);
  }
  // An unclosed backtick is text, not code.
  auto b = ChangelogNoteBlocks("- `x");
  // Stops the test before the indexing below, which needs exactly one block and one span.
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].Spans.size(), 1u);
  EXPECT_FALSE(b[0].Spans[0].Code);
}

TEST(ChangelogTest, EmbeddedChangelogNamesARelease) {
  // Fails when the changelog built into the program has only an unreleased section, or a newest
  // release without notes.
  auto r = ParseLatestChangelogRelease(EmbeddedChangelog());
  EXPECT_FALSE(r.Version.empty());
  EXPECT_FALSE(r.Notes.empty());
}

}  // namespace
}  // namespace spindrake::server
