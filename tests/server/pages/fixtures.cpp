/*
 * Builds page data in which one caller-chosen text fills names, ids, notes, settings and metadata,
 * so a test can follow that text through the templates. fullPageData assembles the whole object
 * afresh on each call and uses the local solid helper both for the solid list and for the single
 * features table. Numbers, dates and some of the profiles stay fixed.
 */
#include "fixtures.h"

namespace spindrake::server::testing {

using base::Json;

namespace {

// The name also serves as feature type, label and preview feature_id, so an empty name, as for s3,
// leaves those empty too. The feature's own id is "f-" plus the solid's id: s4 gives f-s4, which
// the bend segment below refers to.
Json solid(const std::string& id, const std::string& name, Json stock) {
  return Json{{"id", id},
              {"name", name},
              {"stock", std::move(stock)},
              {"features", Json::array({{{"id", "f-" + id}, {"type", name}, {"label_text", name}, {"enabled", true}}})},
              {"cut_preview", Json::array({{{"feature_id", name},
                                            {"cut_points", Json::array({{{"x", 10.0}, {"a", 0.0}},
                                                                        {{"x", 120.5}, {"a", 270.0}}})}}})}};
}

}  // namespace

Json fullPageData(const std::string& text) {
  // The text is a key here as well as a value, so templates that print metadata names meet it too.
  const Json meta = {{"customer-name", text}, {text, text}, {"invoice-id", "INV-1"}};
  Json recent = Json::array();
  // The index keeps the process ids distinct. The first session has only the last-accessed label,
  // the second has the time and the display text.
  for (int i = 0; i < 2; ++i) {
    recent.push_back(Json{{"process_id", text + std::to_string(i)},
                          {"original_filename", text},
                          {"primary_profile", text},
                          {"solid_count", i + 1},
                          {"created_at", "2026-01-02T03:04:05Z"},
                          {"last_accessed_at", i == 0 ? "" : text},
                          {"last_accessed_label", i == 0 ? text : ""},
                          {"last_accessed_display", i == 1 ? text : ""},
                          {"metadata", meta}});
  }
  return Json{
      {"FileName", text},
      {"ProcessID", text},
      {"InitialProcessID", text},
      {"Status", text},
      {"Progress", 40},
      {"Error", text},
      {"DevMode", true},
      {"RecentSessions", recent},
      {"Releases", Json::array({{{"version", text}, {"title", text}, {"notes", text}}})},
      {"Solids", Json::array({solid("s1", text, {{"profile", text}, {"od", 60.3}, {"thickness", 5.5}, {"length", 1200.0}}),
                              solid("s2", text, {{"profile", "Round"}, {"od", 48.3}, {"length", 800.0}}),
                              solid("s3", "", {{"profile", "Flat"}, {"thickness", 6.0}, {"length", 300.0}})})},
      {"SelectedSolidIndex", 1},
      {"Settings", {{"unit", "in"}, {"feedrate_mode", text}, {"custom_part_label", text}, {"part_label_scribe_mode", text},
                    {text, text}}},
      {"Feature", {{"id", text}, {"type", text}}},
      // One solid's features table (features_table_rows.html).
      {"Solid", solid("s4", text, {{"profile", "Round"}, {"bend_segments", Json::array({{{"bend_index", 0},
                                                                                         {"feature_ids", Json::array({"f-s4"})}}})}})},
  };
}

}  // namespace spindrake::server::testing
