#include "engine_standin/standin.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "engine_standin/engine_state.h"
#include "engine_standin/fixtures.h"
#include "engine_standin/grpc_services.h"
#include "engine_standin/http_routes.h"
#include "engine_standin/port_mux.h"

namespace spindrake::standin {

bool EngineState::Authorized(const std::string& authorization) const {
  if (token.empty()) {
    return false;
  }
  const std::string want = "Bearer " + token;
  if (authorization.size() != want.size()) {
    return false;
  }
  // Differences are gathered over the whole string instead of returning at the first one, so the
  // time taken does not tell how much of the token matched. The size check above keeps both
  // indexes in range.
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(authorization[i] ^ want[i]);
  }
  return diff == 0;
}

std::optional<base::Json> EngineState::Snapshot(const std::string& id) const {
  auto snap = sessions.Snapshot(id);
  if (!snap) {
    return std::nullopt;
  }
  const base::Json& detail = (*snap)["detail"];
  // Named at the top, as the application completes a snapshot by it.
  if (auto m = detail.find("machine_id"); m != detail.end() && m->is_string() && !m->get<std::string>().empty()) {
    (*snap)["machine_id"] = *m;
  }
  // The pack and Smart CAM keys are written only when there is something to keep; Hydrate reads a
  // missing key as nothing kept.
  if (base::Json pack = packs.Export(id); !pack.is_null()) {
    (*snap)["pack"] = std::move(pack);
  }
  if (base::Json smart = smartcam.Export(id); !smart.is_null()) {
    (*snap)["smart_cam"] = std::move(smart);
  }
  return snap;
}

base::Result<base::Json> EngineState::Hydrate(const base::Json& snapshot) {
  auto detail = sessions.Hydrate(snapshot);
  // A failed session hydrate returns here, before the packs or Smart CAM settings are touched.
  if (!detail) {
    return detail;
  }
  const std::string id = detail->value("process_id", "");
  // The machine the application completed the snapshot with, when the
  // session kept none of its own.
  if (!detail->contains("machine_config")) {
    if (auto m = snapshot.find("machine_config"); m != snapshot.end()) {
      // The machine may come as an object or as JSON text. Text that does not parse becomes null
      // and is dropped by the object check below.
      base::Json cfg = m->is_string() ? base::ParseJSON(m->get<std::string>()).value_or(base::Json()) : *m;
      if (cfg.is_object()) {
        (*detail)["machine_config"] = std::move(cfg);
        sessions.Update(id, *detail);
      }
    }
  }
  if (auto pack = snapshot.find("pack"); pack != snapshot.end() && pack->is_object()) {
    packs.Import(id, *pack);
  } else {
    // Without this, hydrating over an id already in use would leave its earlier pack attached to
    // the new session.
    packs.Forget(id);
  }
  if (auto smart = snapshot.find("smart_cam"); smart != snapshot.end() && smart->is_object()) {
    smartcam.Import(id, *smart);
  } else {
    smartcam.Forget(id);
  }
  return detail;
}

// The result speaks for the session store alone; the pack and Smart CAM settings are dropped
// whether or not the session existed.
bool EngineState::Evict(const std::string& id) {
  packs.Forget(id);
  smartcam.Forget(id);
  return sessions.Evict(id);
}

struct EngineStandin::Impl {
  // Declared first so that it is destroyed last: the front ends below work on this state by
  // reference.
  EngineState state;
  std::unique_ptr<GRPCFrontEnd> grpc;
  std::unique_ptr<PortMux> mux;  // the public port: gRPC and HTTP
  int port = 0;
  bool stopped = false;
};

EngineStandin::EngineStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineStandin::~EngineStandin() { Stop(); }

base::Result<std::unique_ptr<EngineStandin>> EngineStandin::Start(StandinOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->state.token = opts.token;
  impl->state.script_time_limit = opts.script_time_limit;
  if (opts.load_fixture_sessions) {
    for (const auto& [name, text] : EmbeddedFixtures()) {
      if (auto id = impl->state.sessions.AddFromFixture(name); !id) {
        return base::Fail(id.error());
      }
    }
  }
  auto grpc = GRPCFrontEnd::Start(impl->state);
  if (!grpc) {
    return base::Fail(grpc.error());
  }
  impl->grpc = std::move(*grpc);
  // The callbacks keep this plain pointer. It stays valid when the unique_ptr is moved into the
  // EngineStandin, because the Impl itself does not move.
  Impl* raw = impl.get();
  impl->mux = std::make_unique<PortMux>([raw](int fd) { raw->grpc->AddConnection(fd); },
                                        [raw](const httplib::Request& req, httplib::Response& res) {
                                          HandleHTTPRequest(raw->state, req, res);
                                        });
  if (auto st = impl->mux->Start(opts.port); !st) {
    return base::Fail(st.error());
  }
  // Read back after the start, since a requested port of 0 is only settled then.
  impl->port = impl->mux->port();
  impl->state.http_client_connected = [raw](int remote_port) { return raw->mux->ClientConnected(remote_port); };
  return std::unique_ptr<EngineStandin>(new EngineStandin(std::move(impl)));
}

int EngineStandin::port() const { return impl_->port; }

std::string EngineStandin::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void EngineStandin::Stop() {
  // The flag makes the destructor's call do nothing after an explicit Stop.
  if (!impl_ || impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  impl_->state.controls.Shutdown();
  if (impl_->mux) {
    // The multiplexer goes first because it passes connections to the gRPC front end.
    impl_->mux->Stop();
  }
  if (impl_->grpc) {
    impl_->grpc->Stop();
  }
}

SessionStore& EngineStandin::sessions() { return impl_->state.sessions; }

Controls& EngineStandin::controls() { return impl_->state.controls; }

GCodeControls& EngineStandin::gcode() { return impl_->state.gcode; }

}  // namespace spindrake::standin
