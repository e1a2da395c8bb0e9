/*
 * Runs a table of request paths through ParseSmartCAMRoute and checks the three fields of the
 * result. The bare smart-cam path yields the action plan, and the settings and override suffixes
 * yield their own names, with case and trailing slash significant. Spaces around the session
 * segment are trimmed, but a blank segment, a dot segment, inner whitespace or a backslash refuses
 * the path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/smartcam_services.h"

namespace spindrake::app {
namespace {

TEST(ParseSmartCAMRoute, Paths) {
  struct Case {
    std::string path;
    std::string id;      // empty: not matched
    std::string action;
  };
  const std::vector<Case> cases = {
      {"/api/sessions/abc/smart-cam", "abc", "plan"},
      {"/api/sessions/abc/smart-cam/settings", "abc", "settings"},
      {"/api/sessions/abc/smart-cam/override", "abc", "override"},
      {"/api/sessions/ abc /smart-cam", "abc", "plan"},
      {"/api/sessions/abc/smart-cam/", "", ""},
      {"/api/sessions/abc/smart-cam/settings/x", "", ""},
      {"/api/sessions/abc/Smart-Cam", "", ""},
      {"/api/sessions/abc/smart-cam/Settings", "", ""},
      {"/api/sessions/abc/smart-cam/plan", "", ""},
      {"/api/sessions/../smart-cam", "", ""},
      {"/api/sessions/./smart-cam", "", ""},
      {"/api/sessions/a\\b/smart-cam", "", ""},
      {"/api/sessions/a b/smart-cam", "", ""},
      {"/api/sessions/a\tb/smart-cam", "", ""},
      {"/api/sessions/ /smart-cam", "", ""},
      {"/api/sessions//smart-cam", "", ""},
      {"/api/sessions/abc", "", ""},
      {"/api/session/abc/smart-cam", "", ""},
      {"api/sessions/abc/smart-cam", "", ""},
  };
  for (const auto& c : cases) {
    SmartCAMRoute got = ParseSmartCAMRoute(c.path);
    // An empty id stands for a refusal, so a refused path must also leave SessionID and Action
    // empty.
    EXPECT_EQ(got.Matched, !c.id.empty()) << c.path;
    EXPECT_EQ(got.SessionID, c.id) << c.path;
    EXPECT_EQ(got.Action, c.action) << c.path;
  }
}

}  // namespace
}  // namespace spindrake::app
