// The pack update message of the gRPC road and the decoding of pack JSON.

#include <gtest/gtest.h>

#include "base/json.h"
#include "vexoapi/grpc_pack.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

// Outlines leave the update JSON and travel as separate patch messages. An absent outline sends no
// patch, while an empty one sends a patch with no points, so presence must survive the conversion.
TEST(GRPCPackUpdate, OutlinePatchesAndUpdateJSON) {
  using Outline = std::vector<RemnantPointDTO>;
  struct Case {
    const char* name;
    NullableList<RemnantPointDTO> boundary;
    NullableList<Outline> voids;
    bool want_boundary, want_voids;
    int boundary_points;
    std::vector<int> void_points;
  } cases[] = {
      {"absent outlines send no patch", std::nullopt, std::nullopt, false, false, 0, {}},
      {"empty boundary clears", Outline{}, std::nullopt, true, false, 0, {}},
      {"voids with an empty outline", std::nullopt,
       std::vector<Outline>{{{0, 0}, {1, 0}, {1, 1}}, {}}, false, true, 0, {3, 0}},
      {"boundary points in order", Outline{{1, 2}, {3, 4}}, std::vector<Outline>{}, true, true, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackUpdateRequest u;
    u.PartSpacing = 4;
    u.SheetBoundary = c.boundary;
    u.SheetVoids = c.voids;
    // A stick index of -1 means none was chosen, so the field is left unset.
    auto r = buildUpdatePackRequest("s", -1, u);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->has_stick_index());
    EXPECT_EQ(r->has_sheet_boundary_patch(), c.want_boundary);
    EXPECT_EQ(r->has_sheet_voids_patch(), c.want_voids);
    // Reading an unset patch gives an empty default message, so this also holds for cases that
    // send none.
    EXPECT_EQ(r->sheet_boundary_patch().points_size(), c.boundary_points);
    // Stops the case on a wrong count, so the loop below never indexes past the end. An empty void
    // keeps its place as a polygon with no points.
    ASSERT_EQ(r->sheet_voids_patch().polygons_size(), static_cast<int>(c.void_points.size()));
    for (size_t i = 0; i < c.void_points.size(); ++i) {
      EXPECT_EQ(r->sheet_voids_patch().polygons(static_cast<int>(i)).points_size(), c.void_points[i]);
    }
    Json body = base::ParseJSON(r->pack_update_json()).value();
    // An outline left in the JSON as well would be sent twice.
    EXPECT_FALSE(body.contains("sheet_boundary"));
    EXPECT_FALSE(body.contains("sheet_voids"));
    EXPECT_EQ(body["part_spacing"], 4);
    // The caller's record is not changed.
    EXPECT_EQ(u.SheetBoundary.has_value(), c.boundary.has_value());
  }
  // Index 0 is a real stick and must be sent, unlike -1.
  auto first = buildUpdatePackRequest("s", 0, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_stick_index());
  EXPECT_EQ(first->stick_index(), 0);
  PackUpdateRequest one;
  one.SheetBoundary = std::vector<RemnantPointDTO>{{1.5, 2.5}};
  auto boundary = buildUpdatePackRequest("s", 0, one);
  EXPECT_EQ(boundary->sheet_boundary_patch().points(0).y(), 2.5);
  // 2^40 does not fit in 32 bits. Its low 32 bits are all zero, so cutting it down would silently
  // point at stick 0; the build has to fail instead.
  EXPECT_FALSE(buildUpdatePackRequest("s", 1LL << 40, {}).has_value());
}

// Blank input is reported as an empty payload, apart from input that cannot be decoded. Exactly
// one object is accepted: a second value after it is an error, while blanks around it are not.
TEST(GRPCPackDecode, OneValueOrANamedFailure) {
  struct Case {
    std::string bytes;
    std::string want_prefix;  // empty: decodes
  } cases[] = {
      {" \n ", "GetPack returned empty pack_json payload"},
      {"[1,2]", "decode GetPack pack JSON: "},
      {"{} {}", "decode GetPack pack JSON: "},
      {" {} \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = decodePackResponseBytes(c.bytes, "GetPack");
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace spindrake::vexoapi
