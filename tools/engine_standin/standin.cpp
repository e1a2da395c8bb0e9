#include "engine_standin/standin.h"

#include <httplib.h>

#include <thread>

#include "engine_standin/engine_state.h"
#include "engine_standin/fixtures.h"
#include "engine_standin/http_routes.h"

namespace spindrake::standin {

bool EngineState::Authorized(const std::string& authorization) const {
  if (token.empty()) {
    return false;
  }
  const std::string want = "Bearer " + token;
  if (authorization.size() != want.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(authorization[i] ^ want[i]);
  }
  return diff == 0;
}

struct EngineStandin::Impl {
  EngineState state;
  httplib::Server http;
  std::thread serve_thread;
  int port = 0;
  bool stopped = false;
};

EngineStandin::EngineStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineStandin::~EngineStandin() { Stop(); }

base::Result<std::unique_ptr<EngineStandin>> EngineStandin::Start(StandinOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->state.token = opts.token;
  if (opts.load_fixture_sessions) {
    for (const auto& [name, text] : EmbeddedFixtures()) {
      if (auto id = impl->state.sessions.AddFromFixture(name); !id) {
        return base::Fail(id.error());
      }
    }
  }
  // Every open connection holds a worker; keep idle ones short so Stop is quick.
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl->http.set_keep_alive_timeout(1);
  InstallHTTPRoutes(impl->http, impl->state);

  if (opts.port == 0) {
    impl->port = impl->http.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) {
      return base::Fail("stand-in engine: could not bind 127.0.0.1");
    }
  } else {
    if (!impl->http.bind_to_port("127.0.0.1", opts.port)) {
      return base::Fail(base::Errorf("stand-in engine: could not bind 127.0.0.1:{}", opts.port));
    }
    impl->port = opts.port;
  }
  Impl* raw = impl.get();
  impl->serve_thread = std::thread([raw] { raw->http.listen_after_bind(); });
  return std::unique_ptr<EngineStandin>(new EngineStandin(std::move(impl)));
}

int EngineStandin::port() const { return impl_->port; }

std::string EngineStandin::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void EngineStandin::Stop() {
  if (!impl_ || impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  impl_->state.controls.Shutdown();
  impl_->http.stop();
  if (impl_->serve_thread.joinable()) {
    impl_->serve_thread.join();
  }
}

SessionStore& EngineStandin::sessions() { return impl_->state.sessions; }

Controls& EngineStandin::controls() { return impl_->state.controls; }

}  // namespace spindrake::standin
