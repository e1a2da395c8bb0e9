#pragma once

// The shop configuration endpoints: machine profiles, their units and
// verifications and the user preferences (handlers_machines_prefs.cpp),
// post-processors (handlers_post_processors.cpp), cut charts
// (handlers_cut_charts.cpp) and bender dies (handlers_bender_dies.cpp).

#include <map>
#include <optional>
#include <string>

#include "base/gofmt.h"
#include "base/json_fwd.h"
#include "server/handler_area.h"

namespace spindrake::app {
class BendServices;
class CutChartServices;
class MachineServices;
class PostProcessorServices;
class PreferenceServices;
}  // namespace spindrake::app
namespace spindrake::vexoapi {
struct BenderDieUpsertRequest;
struct PreferencesResponse;
}

namespace spindrake::server {

// The post-processor id of "/post-processors/{id}" (also under "/api"), from
// the path as sent: one segment, percent-decoded once, trimmed, never
// holding a slash.
base::Result<std::string> extractPostProcessorID(std::string_view rawPath);
// The file-name stem of a post-processor download: lower case, a-z, 0-9
// and '_' kept, every other run of characters one '-', "custom-post" when
// nothing is left. `fallback` stands in for a blank `primary`.
std::string sanitizePostProcessorSlug(std::string_view primary, std::string_view fallback);

// Rewrites the top level of a preference patch in place: the camel-case
// Smart CAM defaults under their snake-case keys (a snake-case key sent too
// wins), "clear_keys" and "clearKeys" merged into one trimmed list without
// repeats, and a Smart CAM default sent null or blank moved into that list,
// so that it clears the stored value instead of leaving it.
void normalizeSmartCAMPreferencePatch(base::Json& patch);

class ShopConfigHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::MachineServices& machines;
    app::CutChartServices& cutCharts;
    app::PreferenceServices& preferences;
    app::BendServices& bends;
    app::PostProcessorServices& postProcessors;
  };
  explicit ShopConfigHandlers(const Deps& deps)
      : HandlerArea(deps.core),
        machines_(deps.machines),
        cutCharts_(deps.cutCharts),
        preferences_(deps.preferences),
        bends_(deps.bends),
        postProcessors_(deps.postProcessors) {}

  // Machines and preferences
  void handleImportMachineProfile(const HTTPRequest& req, HTTPResponse& res);
  void handleListMachineVerifications(const HTTPRequest& req, HTTPResponse& res);
  void handleSubmitMachineVerification(const HTTPRequest& req, HTTPResponse& res);
  void handleSetMachineUnits(const HTTPRequest& req, HTTPResponse& res);
  void handleListMachines(const HTTPRequest& req, HTTPResponse& res);
  void handleCreateMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleDuplicateMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleSetDefaultMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleGetMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleGetUserPreferences(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateUserPreferences(const HTTPRequest& req, HTTPResponse& res);
  void handleResetUserPreferences(const HTTPRequest& req, HTTPResponse& res);
  // Post-processors
  void handleValidatePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleListPostProcessors(const HTTPRequest& req, HTTPResponse& res);
  void handleCreatePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleGetPostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdatePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleDeletePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  // Cut charts
  void handleImportCutCharts(const HTTPRequest& req, HTTPResponse& res);
  void handleResetCutCharts(const HTTPRequest& req, HTTPResponse& res);
  void handleMatchCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleListCutCharts(const HTTPRequest& req, HTTPResponse& res);
  void handleCreateCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleGetCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteCutChart(const HTTPRequest& req, HTTPResponse& res);
  // Bender dies
  void handleListBenderDies(const HTTPRequest& req, HTTPResponse& res);
  void handleCreateBenderDie(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateBenderDie(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteBenderDie(const HTTPRequest& req, HTTPResponse& res);

 private:
  // Records the failure under `tag` and answers it as the machines dialog
  // expects (JSON for the store's error classes).
  void writeMachineAPIError(HTTPResponse& res, std::string_view tag, const base::Error& err) const;
  // The request's form, or false once a 400 has been answered.
  bool readMachineForm(const HTTPRequest& req, HTTPResponse& res, std::string_view tag, base::FormValues& form) const;
  // A record from a JSON body (413 over the bound, 400 with `message`, or the
  // decoder's own text when empty), or false once answered.
  template <class R>
  bool readMachineJSON(const HTTPRequest& req, HTTPResponse& res, std::string_view tag, R& out,
                       std::string_view message) const;

  // Post-processor answers: a JSON error with the cause recorded; the
  // mapping of service failures; the relay of the engine's own refusals.
  void writeJSONError(HTTPResponse& res, int status, std::string_view tag, const base::Error& cause,
                      std::string_view message) const;
  void writePostProcessorError(HTTPResponse& res, std::string_view tag, const base::Error& cause) const;
  void writeProxyAPIError(HTTPResponse& res, std::string_view tag, const base::Error& cause) const;
  // The id of the path, or false once a 400 has been answered.
  bool postProcessorIDFromPath(const HTTPRequest& req, HTTPResponse& res, std::string_view tag, std::string& id) const;
  // The bounded JSON body as the record, or false once a 413 or 400 has been answered.
  template <class R>
  bool readPostBody(const HTTPRequest& req, HTTPResponse& res, std::string_view tag, R& in) const;

  // The preferences document, or the failure recorded under `tag` and
  // answered as plain text.
  void writePreferencesJSON(HTTPResponse& res, std::string_view tag,
                            const base::Result<vexoapi::PreferencesResponse>& doc) const;

  // Cut chart failures: JSON for the store's classes, plain text otherwise.
  void writeCutChartAPIError(HTTPResponse& res, std::string_view tag, const base::Error& err) const;
  // The create or update body of a preset as its payload map (none inside
  // for a JSON null), or none once a 400 or 413 has been answered.
  std::optional<std::optional<std::map<std::string, base::Json>>> readCutChartBody(
      const HTTPRequest& req, HTTPResponse& res, std::string_view decodeTag) const;

  // The create or update body of a die; none when the refusal was written.
  std::optional<vexoapi::BenderDieUpsertRequest> readBenderDieFields(const HTTPRequest& req, HTTPResponse& res,
                                                                     const std::string& tag) const;

  app::MachineServices& machines_;
  app::CutChartServices& cutCharts_;
  app::PreferenceServices& preferences_;
  app::BendServices& bends_;
  app::PostProcessorServices& postProcessors_;
};

}  // namespace spindrake::server
