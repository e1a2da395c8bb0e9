/*
 * Checks the JSON form of the machine, verification and cut preset records. Encoding is compared
 * as exact text, so key order and omit rules are fixed together, and decoding runs tables of texts
 * through MustDecode and compares the fields. Alias rules differ between records that look alike:
 * a stored preset treats 0 as not given, a create request has defaults that a null can block, and
 * an update request leaves missing fields unset. Changing a rule for one record should not be
 * copied to the others without checking their tables.
 */
#include "vexoapi/records_config.h"

#include <string>

#include <gtest/gtest.h>

#include "records_json_test_util.h"

namespace spindrake::vexoapi {
namespace {

TEST(MachineConfigRecord, EncodesKeysWithTheirOmitRules) {
  MachineConfig m;
  m.ID = "mach_a";
  // no advanced map: null; the default flag is always written; no owner key
  EXPECT_EQ(MustEncode(m), R"({"id":"mach_a","name":"","description":"","isDefault":false,"advanced":null})");

  m.Name = "A";
  m.IsDefault = true;
  // The map starts out absent and is written as null, so it has to be created before keys go in.
  // The keys come out sorted, whatever the order of insertion.
  m.Advanced.emplace();
  (*m.Advanced)["units"] = "mm";
  (*m.Advanced)["dialect"] = "simcnc";
  // An owner that is set but empty is written, unlike the unset owner in the first check.
  m.UserID = "";
  m.VerificationStatus = "beta";
  EXPECT_EQ(MustEncode(m), R"({"id":"mach_a","name":"A","description":"","isDefault":true,)"
                           R"("advanced":{"dialect":"simcnc","units":"mm"},"user_id":"","verification_status":"beta"})");
}

TEST(MachineConfigRecord, AliasCases) {
  struct Case {
    std::string json;
    // Optional, so that the table can tell an empty owner from no owner at all.
    std::optional<std::string> user_id;
    bool is_default;
    std::string status;
  };
  // An empty user_id gives way to userId, but if both are empty the result is an empty text, not
  // an absent one. For the flag, a false isDefault is replaced by a true is_default.
  const Case cases[] = {
      {R"({"user_id":"","userId":"u1"})", "u1", false, ""},
      {R"({"userId":""})", "", false, ""},
      {R"({"user_id":null,"userId":""})", "", false, ""},
      {R"({"user_id":"a","userId":"b"})", "a", false, ""},
      {R"({"user_id":"","userId":""})", "", false, ""},
      {R"({})", std::nullopt, false, ""},
      {R"({"is_default":true})", std::nullopt, true, ""},
      {R"({"isDefault":false,"is_default":true})", std::nullopt, true, ""},
      {R"({"verificationStatus":"verified"})", std::nullopt, false, "verified"},
      {R"({"verification_status":"beta","verificationStatus":"verified"})", std::nullopt, false, "beta"},
  };
  for (const Case& c : cases) {
    auto m = MustDecode<MachineConfig>(c.json);
    EXPECT_EQ(m.UserID, c.user_id) << c.json;
    EXPECT_EQ(m.IsDefault, c.is_default) << c.json;
    EXPECT_EQ(m.VerificationStatus, c.status) << c.json;
  }

  // A wrong type under an alias fails the whole decode and changes nothing.
  MachineConfig keep;
  keep.ID = "kept";
  EXPECT_FALSE(UnmarshalJSON(R"({"id":"x","user_id":"","userId":7})", keep));
  EXPECT_EQ(keep.ID, "kept");
}

TEST(MachineRequests, DefaultFlagKeyAndOmitRules) {
  MachineUpdateRequest u;
  EXPECT_EQ(MustEncode(u), "{}");
  // An unset flag sends nothing, while an explicit false is sent, so the receiver can tell "leave
  // it" from "turn it off".
  u.IsDefault = false;
  EXPECT_EQ(MustEncode(u), R"({"is_default":false})");
  auto read = MustDecode<MachineUpdateRequest>(R"({"isDefault":true,"advanced":{}})");
  EXPECT_FALSE(read.IsDefault.has_value());  // only the snake-case key here
  // An empty object counts as given and is kept apart from a missing one.
  EXPECT_TRUE(read.Advanced.has_value());

  MachineCreateRequest c;
  c.Name = "Shop table";
  EXPECT_EQ(MustEncode(c), R"({"name":"Shop table"})");

  MachineListResponse l;
  // Here the missing list is written as null and the empty id is kept, whereas the create request
  // above leaves its unset fields out.
  EXPECT_EQ(MustEncode(l), R"({"machines":null,"default_machine_id":""})");
}

TEST(MachineVerificationRecords, RequestDefaultsAndOmitRules) {
  struct Case {
    std::string json;
    std::string result;
  };
  // The default result applies only when neither key is in the document. A null under either key
  // counts as present, so {"testCutResult":null} gives an empty text and not the default. An empty
  // canonical text still lets the alias fill in, and a null document gets the default.
  const Case cases[] = {
      {R"({"notes":"ok"})", "live_cut_verified"},
      {R"({"testCutResult":"failed"})", "failed"},
      {R"({"test_cut_result":null})", ""},
      {R"({"testCutResult":null})", ""},
      {R"({"test_cut_result":"","testCutResult":"needs_tweak"})", "needs_tweak"},
      {"null", "live_cut_verified"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustDecode<MachineVerificationSubmissionRequest>(c.json).TestCutResult, c.result) << c.json;
  }

  auto r = MustDecode<MachineVerificationSubmissionRequest>(
      R"({"controllerSoftwareVersion":"5.1","testerName":"Ann","testerEmail":"a@example.com",)"
      R"("test_cut_result":"dry_run_ok","notes":"n","gcodeSnippet":"G0","configXml":"<x/>"})");
  EXPECT_EQ(r.ControllerSoftwareVersion, "5.1");
  EXPECT_EQ(r.TesterEmail, "a@example.com");
  EXPECT_EQ(r.GCodeSnippet, "G0");
  EXPECT_EQ(r.ConfigXML, "<x/>");
  // Emptied so that the encoding below can show both keys being left out.
  r.GCodeSnippet.clear();
  r.ConfigXML.clear();
  EXPECT_EQ(MustEncode(r), R"({"controller_software_version":"5.1","tester_name":"Ann",)"
                           R"("tester_email":"a@example.com","test_cut_result":"dry_run_ok","notes":"n"})");
}

TEST(MachineVerificationRecords, SubmissionReadsCamelCase) {
  auto s = MustDecode<MachineVerificationSubmission>(
      R"({"submissionId":"s1","submittedAt":"2025-01-02T03:04:05+01:00","machineId":"m","machineName":"M",)"
      R"("controllerDialect":"simcnc","testCutResult":"live_cut_verified","status":"submitted_for_review",)"
      R"("mediaReference":"img.jpg"})");
  EXPECT_EQ(s.SubmissionID, "s1");
  // The time is kept as the text that was sent; its +01:00 offset is not converted.
  EXPECT_EQ(s.SubmittedAt, "2025-01-02T03:04:05+01:00");
  EXPECT_EQ(s.MachineID, "m");
  EXPECT_EQ(s.MachineName, "M");
  EXPECT_EQ(s.ControllerDialect, "simcnc");
  EXPECT_EQ(s.MediaReference, "img.jpg");
  EXPECT_EQ(s.Status, "submitted_for_review");
}

TEST(MachineVerificationRecords, ListReadsArrayObjectAndNullList) {
  struct Case {
    std::string json;
    size_t size;
    std::int64_t count;
  };
  // A bare array is taken as the list itself. A count of zero, a negative one or none is replaced
  // by the length of the list, while a positive count stays even when it disagrees: an empty list
  // with count 7 keeps 7. The key "verifications" is used when "submissions" is missing or null,
  // not when it holds entries.
  const Case cases[] = {
      {"[]", 0, 0},
      {"  [{\"submission_id\":\"a\"},{\"submission_id\":\"b\"}]  ", 2, 2},
      {"{}", 0, 0},
      {R"({"submissions":null})", 0, 0},
      {R"({"verifications":[{"submission_id":"a"}],"count":0})", 1, 1},
      {R"({"submissions":[],"count":7})", 0, 7},
      {R"({"submissions":null,"verifications":[{},{}]})", 2, 2},
      {R"({"submissions":[{}],"verifications":[{},{}],"count":-1})", 1, 1},
      {"null", 0, 0},
  };
  for (const Case& c : cases) {
    auto l = MustDecode<MachineVerificationListResponse>(c.json);
    EXPECT_EQ(l.Submissions.size(), c.size) << c.json;
    EXPECT_EQ(l.Count, c.count) << c.json;
  }
  // This list is written as [] when empty, not as null like the machine list.
  EXPECT_EQ(MustEncode(MachineVerificationListResponse{}), R"({"submissions":[],"count":0})");

  MachineVerificationListResponse keep;
  keep.Count = 3;
  // The inputs are a bare text, an object where the list belongs, a count given as text and a list
  // element that is no object. All four decode into the same target, whose old count is checked
  // once at the end.
  for (const char* bad : {R"("x")", R"({"submissions":{}})", R"({"count":"2"})", R"([1])"}) {
    EXPECT_FALSE(UnmarshalJSON(bad, keep)) << bad;
  }
  EXPECT_EQ(keep.Count, 3);
}

TEST(CutPresetRecord, EncodesKeysWithTheirOmitRules) {
  CutPreset p;
  p.ID = "P1";
  // The plain numbers are written even at 0, while the extra marking, gas and source fields are
  // left out until set.
  EXPECT_EQ(MustEncode(p), R"({"id":"P1","name":"","material":"","thickness_mm":0,"amperage":0,)"
                           R"("feed_rate":0,"kerf_width":0,"cut_height":0,"pierce_height":0,"pierce_time_seconds":0})");
  // A zero that was set must be written, since for this field 0 and absent are different settings.
  p.CenterMarkAmperage = 0;
  p.ScribePeckDwellSeconds = 0.25;
  p.GasPressure = 70;
  // Setting one thickness in code does not touch the other, so the output has thickness_mm 0 next
  // to thickness 6. Filling one from the other happens on decoding.
  p.Thickness = 6;
  p.Source = "Generic Air Metric";
  EXPECT_EQ(MustEncode(p), R"({"id":"P1","name":"","material":"","source":"Generic Air Metric","thickness_mm":0,)"
                           R"("thickness":6,"amperage":0,"gas_pressure":70,"feed_rate":0,"kerf_width":0,)"
                           R"("cut_height":0,"pierce_height":0,"pierce_time_seconds":0,"center_mark_amperage":0,)"
                           R"("scribe_peck_dwell_seconds":0.25})");
}

TEST(CutPresetRecord, AliasCases) {
  struct Case {
    std::string json;
    double thickness_mm, thickness, amperage, voltage, feed, kerf, pierce_time;
  };
  // The two thickness fields fill each other when one is empty: {"thickness":6} gives 6 in both,
  // while 3 and 4 are kept as sent. Aliases go first, so with thickness_mm 0, thicknessMm 7 and
  // thickness 2 the result is 7 and 2. A zero amperage counts as empty and takes 65 from amps.
  const Case cases[] = {
      {R"({"thickness":6})", 6, 6, 0, 0, 0, 0, 0},
      {R"({"thickness_mm":3,"thickness":4})", 3, 4, 0, 0, 0, 0, 0},
      {R"({"thicknessMm":5})", 5, 5, 0, 0, 0, 0, 0},
      {R"({"thicknessMm":0,"thickness":2})", 2, 2, 0, 0, 0, 0, 0},
      {R"({"thickness_mm":0,"thicknessMm":7,"thickness":2})", 7, 2, 0, 0, 0, 0, 0},
      {R"({"amps":65,"voltage":120,"feedrate":2500,"kerf":1.2,"pierceDelay":0.5})", 0, 0, 65, 120, 2500, 1.2, 0.5},
      {R"({"amperage":45,"amps":65,"cutVoltage":118,"voltage":120})", 0, 0, 45, 118, 0, 0, 0},
      {R"({"amperage":0,"amps":65,"feed":null,"feedrate":9})", 0, 0, 65, 0, 9, 0, 0},
  };
  for (const Case& c : cases) {
    auto p = MustDecode<CutPreset>(c.json);
    EXPECT_EQ(p.ThicknessMm, c.thickness_mm) << c.json;
    EXPECT_EQ(p.Thickness, c.thickness) << c.json;
    EXPECT_EQ(p.Amperage, c.amperage) << c.json;
    EXPECT_EQ(p.CutVoltage, c.voltage) << c.json;
    EXPECT_EQ(p.FeedRate, c.feed) << c.json;
    EXPECT_EQ(p.KerfWidth, c.kerf) << c.json;
    EXPECT_EQ(p.PierceTimeSeconds, c.pierce_time) << c.json;
  }
  auto marks = MustDecode<CutPreset>(R"({"centerMarkAmperage":20,"center_mark_dwell_seconds":0,"consumableType":"FineCut"})");
  EXPECT_EQ(marks.CenterMarkAmperage, 20);
  // Given as 0 in the document and so present, while the standoff below was not sent and stays
  // absent.
  EXPECT_EQ(marks.CenterMarkDwellSeconds, 0);
  EXPECT_FALSE(marks.CenterMarkStandoffMm.has_value());
  EXPECT_EQ(marks.ConsumableType, "FineCut");
  CutPreset keep;
  // A number sent as text is refused, not converted.
  EXPECT_FALSE(UnmarshalJSON(R"({"thicknessMm":"3"})", keep));
}

TEST(CutPresetCreateRequestRecord, DefaultsAndNullBlocking) {
  struct Case {
    std::string json;
    double amperage, voltage, feed, kerf, cut_height, pierce_height;
  };
  // With no key given, the defaults are 45, 130, 1.5, 1.5 and 3, and the feed stays 0. A canonical
  // key blocks its aliases even when it is 0 or null, so {"amperage":null,"amps":65} gives 0,
  // where a stored preset would take 65. A null alias also removes the default, as {"amps":null}
  // shows. Among several aliases a null is passed over: feed null and feedrate 2400 give 2400.
  const Case cases[] = {
      {R"({"name":"Only a name"})", 45, 130, 0, 1.5, 1.5, 3},
      {"null", 45, 130, 0, 1.5, 1.5, 3},
      {R"({"amps":65,"voltage":120})", 65, 120, 0, 1.5, 1.5, 3},
      {R"({"amperage":0,"amps":65})", 0, 130, 0, 1.5, 1.5, 3},
      {R"({"amps":null})", 0, 130, 0, 1.5, 1.5, 3},
      {R"({"amperage":null,"amps":65})", 0, 130, 0, 1.5, 1.5, 3},
      {R"({"cut_voltage":null,"kerf":null,"cutHeight":2,"pierceHeight":4})", 45, 0, 0, 0, 2, 4},
      {R"({"feed":null,"feedrate":2400,"kerfWidth":0.9})", 45, 130, 2400, 0.9, 1.5, 3},
      {R"({"feed_rate":0,"feedRate":2400})", 45, 130, 0, 1.5, 1.5, 3},
  };
  for (const Case& c : cases) {
    auto r = MustDecode<CutPresetCreateRequest>(c.json);
    EXPECT_EQ(r.Amperage, c.amperage) << c.json;
    EXPECT_EQ(r.CutVoltage, c.voltage) << c.json;
    EXPECT_EQ(r.FeedRate, c.feed) << c.json;
    EXPECT_EQ(r.KerfWidth, c.kerf) << c.json;
    EXPECT_EQ(r.CutHeight, c.cut_height) << c.json;
    EXPECT_EQ(r.PierceHeight, c.pierce_height) << c.json;
  }
  // The optional values take their aliases whenever they are still absent.
  auto r = MustDecode<CutPresetCreateRequest>(
      R"({"gas_pressure":null,"pressure":65,"thicknessMm":3,"pierceTime":0.4,"consumableType":"Standard"})");
  // The null canonical key does not block the alias here, in contrast to amperage above.
  EXPECT_EQ(r.GasPressure, 65);
  EXPECT_EQ(r.ThicknessMm, 3);
  // A create request does not copy one thickness into the other, unlike the stored preset.
  EXPECT_FALSE(r.Thickness.has_value());
  EXPECT_EQ(r.PierceTimeSeconds, 0.4);
  EXPECT_EQ(r.ConsumableType, "Standard");

  CutPresetCreateRequest keep;
  keep.Name = "kept";
  EXPECT_FALSE(UnmarshalJSON("[]", keep));
  EXPECT_FALSE(UnmarshalJSON(R"({"amps":"65"})", keep));
  EXPECT_EQ(keep.Name, "kept");

  // The defaults belong to decoding. A request built in code writes its zeros, so a caller has to
  // set the amperage, voltage and heights itself.
  CutPresetCreateRequest w;
  w.Name = "n";
  w.ThicknessMm = 0;
  EXPECT_EQ(MustEncode(w), R"({"name":"n","amperage":0,"cut_voltage":0,"feed_rate":0,"thickness_mm":0,)"
                           R"("kerf_width":0,"cut_height":0,"pierce_height":0})");
}

TEST(CutPresetUpdateRequestRecord, AbsentMeansUnchanged) {
  auto none = MustDecode<CutPresetUpdateRequest>("{}");
  // Reading and writing an empty update must not add a key, since any key would be taken as a
  // change.
  EXPECT_EQ(MustEncode(none), "{}");
  EXPECT_FALSE(none.Amperage.has_value());
  EXPECT_FALSE(none.KerfWidth.has_value());

  struct Case {
    std::string json;
    std::optional<double> amperage;
  };
  // A null counts as missing, so it lets the alias in and, when alone, leaves the field unset. An
  // explicit 0 is a value and wins over amps.
  const Case cases[] = {
      {R"({"amps":60})", 60},
      {R"({"amperage":null,"amps":60})", 60},
      {R"({"amperage":0,"amps":60})", 0},
      {R"({"amps":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustDecode<CutPresetUpdateRequest>(c.json).Amperage, c.amperage) << c.json;
  }
  auto u = MustDecode<CutPresetUpdateRequest>(R"({"name":"","feedrate":2000,"thicknessMm":2,"kerf":1})");
  // The empty name was sent and is therefore written back, and the values read under aliases come
  // out under their canonical keys.
  EXPECT_EQ(MustEncode(u), R"({"name":"","feed_rate":2000,"thickness_mm":2,"kerf_width":1})");
}

TEST(CutChartRecords, ListsAreNullWhenAbsent) {
  CutChartsResponse r;
  EXPECT_EQ(MustEncode(r), R"({"presets":null,"count":0})");
  // Creates an empty list, which turns the null in the output into [].
  r.Presets.emplace();
  r.ActivePresetID = "P1";
  EXPECT_EQ(MustEncode(r), R"({"presets":[],"active_preset_id":"P1","count":0})");

  auto imp = MustDecode<CutChartsImportResponse>(
      R"({"imported":3,"created":2,"updated":1,"count":9,"presets":[{"id":"A","thickness":6,"amps":40}]})");
  EXPECT_EQ(imp.Imported, 3);
  EXPECT_EQ(imp.Updated, 1);
  // Both checks must stop the test on failure, because the row is accessed directly below.
  ASSERT_TRUE(imp.Presets.has_value());
  ASSERT_EQ(imp.Presets->size(), 1u);
  EXPECT_EQ((*imp.Presets)[0].ThicknessMm, 6);  // rows decode with their own aliases
  EXPECT_EQ((*imp.Presets)[0].Amperage, 40);
  EXPECT_EQ(MustEncode(CutChartsImportResponse{}),
            R"({"imported":0,"created":0,"updated":0,"count":0,"presets":null})");
}

}  // namespace
}  // namespace spindrake::vexoapi
