#pragma once

// The shop configuration endpoints: machine profiles, their units and
// verifications and the user preferences (handlers_machines_prefs.cpp),
// post-processors (handlers_post_processors.cpp), cut charts
// (handlers_cut_charts.cpp) and bender dies (handlers_bender_dies.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class Services;
}

namespace spindrake::server {

class ShopConfigHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::Services& services;
  };
  explicit ShopConfigHandlers(const Deps& deps) : HandlerArea(deps.core), services_(deps.services) {}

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
  app::Services& services_;
};

}  // namespace spindrake::server
