// Mutated engine replies through the record decoders: no crash, a failed
// decode leaves the target as it was, and a successful one writes JSON that
// reads back to the same record.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexoapi/records_bend.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_settings.h"

namespace spindrake::vexoapi {
namespace {

// Both key spellings are mixed on purpose: a single bend segment has bend_angle_deg next to
// slotCount. Keep each entry valid JSON, since the odd rounds parse it before changing it.
const char* const kFixtures[] = {
    R"({"process_id":"p1","status":"complete","file_id":"f1","machine_id":"m1","machine_name":"M",
        "solids":[{"id":"s1","name":"Tube","stock":{"profile":"Rectangular","od_x":50,"od_y":30,"corner_radius":2,
          "length":900.5,"axis":[1,0,0],"origin":[0.25,0,-3],"is_bent_tube":true,"bend_mode":"mandrel_bender",
          "bend_segments":[{"id":"b1","bendIndex":1,"bend_angle_deg":90,"slotCount":4,"includeInnerClearance":false,
            "feature_ids":["f1"]}],
          "spine_segments":[{"is_bend":true,"start_point":[0,0,0],"bendAxis":[0,0,1],"bendRadius":45}],
          "mandrel_lra_card":{"die_name":"D","die_id":"d1","rows":[{"bend_index":1,"label":"B1","rotation_deg":90}],
            "clamp_warnings":["short"]}},
          "features":[{"id":"f1","type":"notch","enabled":false,"confidence":0.75,"dimensions":{"w":10,"h":4},
            "leadIn":{"strategy":"tangentArc","arcRadius":2,"centerPierceSteps":3,"enable3DRamp":true},
            "lead_out":{"strategy":"linear","extension_mm":1.5},"tabs":{"enabled":true,"count":2,"manualPositions":[0.5]},
            "zero_bevel":{"enabled":true,"intensity":0.5,"fadeAngle":15},"eccentric_cutting":{"enabled":true},
            "raw_path":[{"x":1,"a":2},{"x":3,"a":4}],"scribeMode":"mark","label_text":"P-1",
            "feed_rate_override":1200,"isCenterlineSlit":true,"tube_wrap_overlay_id":"o1","raw_cut_length_mm":12.5}],
          "cut_preview":[{"feature_id":"f1","lead_in_points":[{"x":0,"a":0}],"cut_points":[{"x":1,"a":1}],
            "cut_segments":[[{"x":1,"a":1},{"x":2,"a":2}]],"lead_out_points":[],"tab_gaps":[
            {"start_point":{"x":1,"a":5},"end_point":{"x":1,"a":6}}]}]}],
        "settings":{"feed_rate":2540,"post_options":{"a":[1,"x",null]}},"diagnostics":["ok"],
        "chuck_jaw_dead_zone_mm":25,"roller_keep_out_zones_mm":[{"start_x_mm":5,"endX":9,"label":"R1"}],
        "collision_warnings":["w"],"keep_out_collisions":[{"id":"k","blocked":true,
          "suggestions":[{"action":"shift","delta_mm":4}]}],
        "is_2d_vector":true,"needs_thickness_prompt":true,"units":"in",
        "tube_wrap":{"mode":"round","outer_diameter_mm":60,"swap_xy":true}})",
    R"({"solidId":"s1","stock":{"profile":"Round","od":42.2},"features":[{"id":"a","type":"sever"},
        {"id":"b","type":"scribe","leadIn":{"angle_deg":30}}],"cutPreview":[],"updatedFeatureIds":["a","b"],
        "visualizerHtml":"<div>\u2028</div>"})",
    R"({"preset_id":"p","amperage":65,"cut_voltage":120,"enable_kerf_comp":false,"flash_cut_torch_on_mcode":3,
        "roller_keep_out_zones_mm":[{"startXMm":1,"endXMm":2}],"post_options":{"x":{"y":[true]}}})",
};

// Decodes `text` into a target holding a known value; checks the promises.
template <class T>
void CheckOne(const std::string& text, const T& sentinel, size_t& decoded) {
  // The sentinel is compared through its encoded text, so the check needs no equality operator on
  // the records and covers whatever the encoder writes.
  const std::string before = MarshalJSON(sentinel).value();
  T target = sentinel;
  auto s = UnmarshalJSON(text, target);
  if (!s) {
    ASSERT_EQ(MarshalJSON(target).value(), before) << "target changed by a failed decode of " << text;
    ASSERT_FALSE(s.error().message().empty());
    return;
  }
  // Counted only after a successful decode; the test at the end uses it to show that the
  // round-trip half below really ran.
  ++decoded;
  auto first = MarshalJSON(target);
  ASSERT_TRUE(first.has_value()) << text;
  // Starts from a default record rather than the sentinel, so a value that is lost in the first
  // encode cannot be hidden by one already in the target.
  T again;
  auto s2 = UnmarshalJSON(*first, again);
  ASSERT_TRUE(s2.has_value()) << *first << ": " << s2.error().message();
  auto second = MarshalJSON(again);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(*second, *first) << "from " << text;
}

// Pieces that hurt when dropped in at a random offset: unbalanced brackets, bytes that are not
// valid UTF-8 alone, an unfinished escape, a lone surrogate, and numbers too large or too small
// for a double or a 64-bit integer.
const char* const kTokens[] = {"{",    "}",     "[",     "]",   ",",   ":",      "\"",     "null",
                               "true", "1e999", "-",     "0",   "\xff", "\\u00", "\\ud800", "99999999999999999999",
                               "3.5",  "1e-400", "\xc3", "[[[[", "\"x\"", "{}", "-1", "\"startX\":"};

std::string MutateBytes(std::string s, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // pick(3) gives 0 to 2, so a text gets one to three edits, each working on the result of the one
  // before.
  int edits = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < edits; ++i) {
    // The extra 1 allows a position just past the last byte. There an insert appends and an erase
    // removes nothing, but an overwrite has no byte to change, hence the check in case 0. It also
    // keeps the argument above zero once the text has been cut down to nothing.
    size_t pos = pick(s.size() + 1);
    switch (pick(4)) {
      case 0:
        if (pos < s.size()) {
          s[pos] = static_cast<char>(pick(256));
        }
        break;
      case 1:
        s.erase(pos, pick(8));
        break;
      case 2:
        s.insert(pos, kTokens[pick(std::size(kTokens))]);
        break;
      default:
        // pos is at most the current size, so this only ever shortens the text, as a reply cut off
        // in transit would be.
        s.resize(pos);
    }
  }
  return s;
}

// Values that fit some fields and not others.
base::Json RandomValue(std::mt19937& rng) {
  // The bounds are inclusive, so 0 to 12 gives thirteen kinds and the default branch stands for
  // 12. The range must grow with any new case, or that case is never drawn. 1e300 fits a double
  // but no integer type, and the uint64 maximum does not fit a signed 64-bit field.
  switch (std::uniform_int_distribution<int>(0, 12)(rng)) {
    case 0:
      return nullptr;
    case 1:
      return true;
    case 2:
      return "";
    case 3:
      return "sever";
    case 4:
      return 0;
    case 5:
      return 3.25;
    case 6:
      return -7;
    case 7:
      return 1e300;
    case 8:
      return base::Json::array();
    case 9:
      return base::Json::object();
    case 10:
      return base::Json::array({1, "a", nullptr});
    case 11:
      return std::numeric_limits<std::uint64_t>::max();
    default:
      return base::Json::object({{"strategy", "linear"}, {"x", 1}});
  }
}

// New names for the rename step. Several fields appear in both spellings, such as leadIn and
// lead_in, so a rename can leave a document holding both or move a value under a key of another
// type.
const char* const kKeys[] = {"enabled", "type",       "leadIn",      "lead_in",    "startX",      "start_x_mm",
                             "solidId", "features",   "slotCount",   "slot_count", "angle_deg",   "stock",
                             "id",      "cut_preview", "manualPositions", "include_inner_clearance", "label",
                             "confidence", "axis",    "post_options"};

// Replaces, drops or renames one member somewhere in the document.
void MutateTree(base::Json& j, std::mt19937& rng, int depth = 0) {
  // Unlike the helper in MutateBytes this one has no guard for zero, where n - 1 would wrap
  // around. Every call below must pass at least 1, which is why empty containers are handled
  // before a child is picked.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  if (j.is_array() && !j.empty()) {
    base::Json& e = j[pick(j.size())];
    // A nested container is entered two times out of three and otherwise replaced whole, so
    // changes land at different levels. The depth limit bounds the recursion.
    if (depth < 8 && (e.is_object() || e.is_array()) && pick(3) != 0) {
      MutateTree(e, rng, depth + 1);
    } else {
      e = RandomValue(rng);
    }
    return;
  }
  // Recursion only enters containers, so below the top level this branch sees just empty arrays
  // and objects and swaps them for a random value.
  if (!j.is_object() || j.empty()) {
    j = RandomValue(rng);
    return;
  }
  auto it = std::next(j.begin(), static_cast<std::ptrdiff_t>(pick(j.size())));
  if (depth < 8 && (it->is_object() || it->is_array()) && pick(3) != 0) {
    MutateTree(*it, rng, depth + 1);
    return;
  }
  // The name is copied because erasing the member destroys its stored key and invalidates the
  // iterator.
  std::string key = it.key();
  switch (pick(3)) {
    case 0:
      *it = RandomValue(rng);
      break;
    case 1:
      j.erase(key);
      break;
    default: {
      // The value is saved before the erase and then stored under the new name. If that name is
      // already in the object its old value is overwritten, so the object can end up one member
      // smaller; if the same name is drawn, nothing changes.
      base::Json v = *it;
      j.erase(key);
      j[kKeys[pick(std::size(kKeys))]] = std::move(v);
    }
  }
}

TEST(RecordsFuzz, MutatedRepliesNeverBreakTheDecoders) {
  // The fixed seed makes a run repeatable with the same standard library. The distributions may
  // map the generator's numbers differently in another library, so rely on the text printed with a
  // failure to reproduce it.
  std::mt19937 rng(20240611);
  // Each target gets a value that differs from a default record, so a failed decode that merely
  // cleared the target would be noticed.
  SessionDetailResponse detail_sentinel;
  detail_sentinel.ProcessID = "sentinel";
  SolidDetail solid;
  solid.ID = "s";
  detail_sentinel.Solids = std::vector<SolidDetail>{solid};
  BatchFeatureUpdateResponse batch_sentinel;
  batch_sentinel.SolidID = "sentinel";
  SessionSettings settings_sentinel;
  settings_sentinel.FeedRate = 1;
  FeatureDetail feature_sentinel;
  feature_sentinel.ID = "sentinel";
  BendSegmentInfo bend_sentinel;
  bend_sentinel.ID = "sentinel";

  size_t total = 0;
  size_t decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    // Three fixtures against two kinds of mutation repeat every six rounds, so each fixture meets
    // both: rounds 0 and 3 use the first fixture, once with byte edits and once with tree edits.
    std::string base_text = kFixtures[round % std::size(kFixtures)];
    std::string text;
    if (round % 2 == 0) {
      text = MutateBytes(base_text, rng);
    } else {
      base::Json doc = base::Json::parse(base_text);
      // round % 3 is also the fixture index, so the first fixture gets one tree change, the second
      // two and the third three.
      for (int k = 0; k < 1 + round % 3; ++k) {
        MutateTree(doc, rng);
      }
      // Dumping a changed tree gives well-formed JSON, so these rounds test wrong types and
      // unexpected keys, while the byte edits mostly test the parser.
      text = doc.dump();
    }
    // the same bytes through every decoder, so a solid or a feature list
    // lands in records that do not expect it
    CheckOne(text, detail_sentinel, decoded);
    CheckOne(text, batch_sentinel, decoded);
    CheckOne(text, settings_sentinel, decoded);
    CheckOne(text, feature_sentinel, decoded);
    CheckOne(text, bend_sentinel, decoded);
    total += 5;
    // A failed ASSERT inside CheckOne only leaves that helper. Without this check the loop would
    // go on and repeat the failure for thousands of rounds.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  // the mutations must leave enough valid documents to test the round trip
  EXPECT_GT(decoded, total / 5);
}

}  // namespace
}  // namespace spindrake::vexoapi
