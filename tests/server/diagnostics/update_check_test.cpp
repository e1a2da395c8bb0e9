/*
 * Pins how release versions are ordered, how a version's prefix is removed and how the update
 * answer is written as JSON. The tests call these functions directly and share no state.
 */
#include <gtest/gtest.h>

#include "server/diagnostics/update_check.h"

namespace spindrake::server {
namespace {

TEST(UpdateCheckVersions, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.9.8", "0.9.10", -1},          // numbers, not text
      {"1.0.0-beta", "1.0.0", -1},      // a pre-release comes before its release
      {"1.0.0", "1.0.0-beta", 1},
      {"1.0.0-BETA.2", "1.0.0-beta.2", 0},
      {"1.0.0-beta.10", "1.0.0-beta.9", -1},  // pre-releases compare as bytes
      {"v2.0.0", "V1.9.9", 1},
      {" 1.2.3 ", "1.2.3", 0},
      {"1.2", "9.9.9", 0},              // unreadable: treated as equal
      {"", "1.0.0", 0},
      {"1.2.3.4", "1.2.4", 0},
      {"99999999999999999999.0.0", "1.0.0", 0},  // does not fit an integer
      {"2.0.0", "10.0.0", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  // Parsing drops the v and lower-cases the pre-release, which agrees with BETA.2 and beta.2 being
  // equal above.
  auto v = parseSemver("v1.2.3-RC.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1);
  EXPECT_EQ(v->patch, 3);
  EXPECT_EQ(v->pre, "rc.1");
}

TEST(UpdateCheckVersions, PrefixRemoval) {
  EXPECT_EQ(stripVersionPrefix(" v1.2.3 "), "1.2.3");
  // A v is taken off before a V: vV loses both letters, while Vv loses the V and keeps the v
  // behind it.
  EXPECT_EQ(stripVersionPrefix("vV1.2.3"), "1.2.3");
  EXPECT_EQ(stripVersionPrefix("Vv1.2.3"), "v1.2.3");
}

TEST(UpdateCheckVersions, ReplyMembersInOrder) {
  UpdateCheckResponse r;
  r.CurrentVersion = "1.0.0";
  r.DownloadURL = "https://d/";
  r.ChangelogURL = "https://c/";
  // Compared as text because member order counts. An empty latest_version is still written, but
  // empty release notes are left out.
  EXPECT_EQ(updateCheckJSON(r),
            R"({"current_version":"1.0.0","latest_version":"","update_available":false,)"
            R"("download_url":"https://d/","changelog_url":"https://c/"})");
  r.ReleaseNotes = "<b>";
  EXPECT_NE(updateCheckJSON(r).find(R"("release_notes":"\u003cb\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace spindrake::server
