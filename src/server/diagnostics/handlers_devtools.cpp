// Development tools of the start page: the live-reload event stream and the
// ping it falls back to while the server is away.

#include <memory>

#include <httplib.h>

#include "server/live_reload.h"
#include "server/diagnostics/diagnostics_handlers.h"

namespace spindrake::server {

namespace {

void replaceHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// How long one step of the stream may wait, so that a stopping server or a
// vanished browser is noticed soon.
constexpr std::chrono::milliseconds kStreamStep{250};

}  // namespace

void DiagnosticsHandlers::handleLiveReload(const HTTPRequest& /*req*/, HTTPResponse& res) {
  // The response always streams here, so there is no unflushable writer.
  replaceHeader(res, "Cache-Control", "no-cache");
  replaceHeader(res, "Connection", "keep-alive");
  auto signal = std::make_shared<ReloadSignal>();
  liveReload_.registerReloadChan(signal);
  auto stream = std::make_shared<LiveReloadStream>(signal, kLiveReloadKeepAlive);
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](std::size_t /*offset*/, httplib::DataSink& sink) {
        std::string text = stream->Next(kStreamStep);
        if (!text.empty() && !sink.write(text.data(), text.size())) {
          return false;
        }
        // The server ends the stream itself when it stops; a browser that
        // went away ends it here.
        return sink.is_writable();
      },
      [this, signal](bool /*success*/) { liveReload_.unregisterReloadChan(signal); });
}

void DiagnosticsHandlers::handlePing(const HTTPRequest& /*req*/, HTTPResponse& res) {
  res.status = 200;
  res.set_content("ok", "text/plain; charset=utf-8");
}

}  // namespace spindrake::server
