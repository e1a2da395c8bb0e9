// Cutting a whole-session reply down to one solid, feature or bend, and the
// overlay checks made before a tube overlay is sent.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "vexoapi/grpc_features.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

// Goes through JSON text, so the struct is filled by the decoder the other tests use and not by
// hand. A decode failure is recorded without stopping the test, and an empty reply is returned.
// Keep the result in a local variable while using what the find functions return.
SessionDetailResponse Detail(const Json& j) {
  auto d = decodeSessionDetailBytes(base::DumpJSON(j), "Test");
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d.value_or(SessionDetailResponse{});
}

// Each bend angle is worked out from its index, so the angle alone tells which bend was picked:
// index 2 gives 10 * 2 + 1 = 21.
Json Solid(const std::string& id, std::vector<std::string> features, std::vector<int> bends = {}) {
  Json fs = Json::array();
  for (auto& f : features) {
    fs.push_back({{"id", f}, {"enabled", true}});
  }
  Json bs = Json::array();
  for (int b : bends) {
    bs.push_back({{"bend_index", b}, {"bend_angle_deg", 10 * b + 1}});
  }
  return {{"id", id}, {"features", fs}, {"stock", {{"profile", "round"}, {"bend_segments", bs}}}};
}

// The fixture holds "ABC" before "abc", and "f2" in both the second and third solids, so the cases
// can tell an exact match from one ignoring case, and the first holder of a feature from a later
// one. Ids are trimmed before matching: " s3 " finds "S3".
TEST(GRPCFeatureSelection, SolidAndFeatureChoice) {
  const Json detail = {{"solids", {Solid("ABC", {"F1"}), Solid("abc", {"f2"}), Solid("S3", {"f2", "f9"})}}};
  struct Case {
    const char* name;
    std::string solid, feature;
    std::string want_solid, want_feature;  // empty feature: none chosen
    std::string want_error;
  } cases[] = {
      {"exact id wins over an earlier case-only match", "abc", "", "abc", "", ""},
      {"case-only match when no exact one", " s3 ", "", "S3", "", ""},
      {"blank solid and feature choose the first solid", "  ", "", "ABC", "", ""},
      {"feature in the named solid", "S3", "f9", "S3", "f9", ""},
      {"feature found ignoring case", "", "f1", "ABC", "F1", ""},
      {"first solid holding the feature", "", "f2", "abc", "f2", ""},
      {"unknown solid", "zz", "", "", "", "solid \"zz\" not found in engine detail response"},
      {"feature not in the named solid", "abc", "f9", "", "", "feature \"f9\" not found in solid \"abc\""},
      {"feature in no solid", "", "f7", "", "", "feature \"f7\" not found in any solid of engine detail response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDetailResponse d = Detail(detail);
    auto sel = findSolidAndFeatureInDetail(d, c.solid, c.feature);
    // A failed selection has no value to read, so error cases compare the whole message and skip
    // the checks below.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(sel.has_value());
      EXPECT_EQ(sel.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(sel.has_value()) << sel.error().message();
    EXPECT_EQ(sel->solid->ID, c.want_solid);
    // With no feature asked for, the pointer stays null, even though the chosen solid has
    // features. It is mapped to an empty string to fit the table.
    EXPECT_EQ(sel->feature == nullptr ? "" : sel->feature->ID, c.want_feature);
  }
  // An empty list gets its own error even when no id is asked for, since there is no first solid
  // to fall back on.
  SessionDetailResponse empty = Detail({{"solids", Json::array()}});
  EXPECT_EQ(findSolidInDetail(empty, "").error().message(), "engine detail response contained no solids");
}

// Once bends carry indexes, only an equal index matches: {5, 6, 7} asked for 1 gives no bend,
// although position 1 exists. Bends that all have index 0 count as unnumbered, and there the index
// is a position, so 5 in a list of two gives none.
TEST(GRPCFeatureSelection, BendIsTheEditedOneOrNone) {
  struct Case {
    const char* name;
    std::vector<int> bends;
    std::int64_t index;
    int want_angle;  // -1: no bend
  } cases[] = {
      {"matching index", {0, 1, 2}, 2, 21},
      {"index absent among numbered bends", {0, 1, 2}, 7, -1},
      {"position is not used among numbered bends", {5, 6, 7}, 1, -1},
      {"unnumbered bends are found by position", {0, 0, 0}, 1, 1},
      {"out of range among unnumbered bends", {0, 0}, 5, -1},
      {"no bends", {}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = Solid("S", {}, c.bends);
    if (c.name == std::string("unnumbered bends are found by position")) {
      s["stock"]["bend_segments"][1]["bend_angle_deg"] = 1;
    }
    SessionDetailResponse d = Detail({{"solids", {s}}});
    const BendSegmentInfo* b = findBendInSolid(&(*d.Solids)[0], c.index);
    if (c.want_angle < 0) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->BendAngleDeg, c.want_angle);
    }
  }
}

// The inputs are empty text, blanks, valid JSON of the wrong kind and a cut-off object. Each must
// fail with the name passed in, so the message tells which call sent the bad reply.
TEST(GRPCFeatureDecode, EmptyOrBadDetailNamesTheCall) {
  for (std::string bytes : {"", "  ", "[1]", "{"}) {
    auto d = decodeSessionDetailBytes(bytes, "UpdateBend");
    ASSERT_FALSE(d.has_value()) << bytes;
    EXPECT_TRUE(d.error().message().starts_with("decode UpdateBend session detail JSON: ")) << d.error().message();
  }
}

// Outer blanks are trimmed and padding is optional. A single character carries only 6 bits, less
// than one byte, so "a" is reported as truncated.
TEST(GRPCTubeOverlay, Base64PaddedOrNot) {
  struct Case {
    std::string text;
    std::string want;  // empty: failure
    std::string want_error;
  } cases[] = {
      {"aGk=", "hi", ""},
      {" aGk ", "hi", ""},
      {"aGVsbG8", "hello", ""},
      {"   ", "", "file_data_base64 is empty"},
      {"a", "", "illegal base64 data: truncated input"},
      {"a$b=", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeBase64Flexible(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      // An empty want_error on a failing case means the wording is left open; only the failure
      // itself is required.
      if (!c.want_error.empty()) {
        EXPECT_EQ(r.error().message(), c.want_error);
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(GRPCTubeOverlay, PlacementKeys) {
  TubeOverlayRequest o;
  o.ScaleMode = "  ";
  o.OffsetXMm = 5;
  o.CenterAxial = true;
  o.AngleADeg = 90;
  auto j = overlayPlacementJSON(o);
  ASSERT_TRUE(j.has_value());
  // Comparing the whole parsed object also shows what is left out: the blank scale mode has no
  // key, while swap_xy is written even when false. Parsing first keeps key order and number format
  // out of the comparison.
  EXPECT_EQ(base::ParseJSON(*j).value(),
            (Json{{"angle_a_deg", 90.0}, {"center_axial", true}, {"offset_x_mm", 5.0}, {"swap_xy", false}}));
  o.ScaleMode = " fit ";
  o.ProcessMode = "cut";
  EXPECT_EQ(base::ParseJSON(*overlayPlacementJSON(o)).value().value("scale_mode", ""), "fit");
  // JSON has no form for NaN or infinity, so building the text must fail.
  o.OffsetXMm = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(overlayPlacementJSON(o).has_value());
  // The offset is made finite again so that the next failure can only come from the angle.
  o.OffsetXMm = 0;
  o.AngleADeg = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(overlayPlacementJSON(o).has_value());
}

}  // namespace
}  // namespace spindrake::vexoapi
