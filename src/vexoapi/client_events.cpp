// The engine's own HTTP event stream of a session, relayed line by line.

#include <httplib.h>

#include "base/url.h"
#include "vexoapi/client.h"
#include "vexoapi/http_stop.h"

namespace spindrake::vexoapi {

bool VexoClient::RelaySessionEventStream(const base::Ctx& parent, const std::string& process_id,
                                         const EventTextSink& emit) const {
  const auto timeout = HTTPClient ? HTTPClient->timeout() : std::chrono::milliseconds(kEngineHTTPTimeout);
  // The engine client's bound on a whole call applies to the relay too.
  auto [ctx, cancel] = base::Ctx::WithTimeout(parent, timeout);

  httplib::Client cli(BaseURL);
  if (!cli.is_valid()) {
    cancel();
    return false;
  }
  cli.set_url_encode(false);
  cli.set_keep_alive(false);
  cli.set_follow_location(false);
  const auto net = std::chrono::duration_cast<std::chrono::milliseconds>(timeout) + std::chrono::milliseconds(500);
  cli.set_connection_timeout(net);
  cli.set_read_timeout(net);
  cli.set_write_timeout(net);

  // The id is one path segment; the relay carries the engine's token and
  // the caller's identity like every other engine call.
  const std::string path = "/v1/process/" + base::PathEscape(process_id) + "/events";
  HTTPHeaders headers;
  headers.Set("Accept", "text/event-stream");
  ApplyAuthHeaders("GET", path, headers);

  httplib::Request hreq;
  hreq.method = "GET";
  hreq.path = path;
  for (const auto& [k, v] : headers.entries()) {
    hreq.headers.emplace(k, v);
  }
  int status = 0;
  hreq.response_handler = [&status](const httplib::Response& r) {
    status = r.status;
    return r.status == 200;
  };
  std::string pending;  // a line not yet ended
  bool receiverGone = false;
  hreq.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    pending.append(data, len);
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      // An empty line ends an event.
      const std::string line = pending.substr(start, nl + 1 - start);
      if (!emit(line, line == "\n" || line == "\r\n")) {
        receiverGone = true;
        return false;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    return !ctx.Done();
  };

  httplib::Response hres;
  httplib::Error herr = httplib::Error::Success;
  {
    StopClientOnDone stop(ctx, cli);
    (void)cli.send(hreq, hres, herr);
  }
  cancel();
  if (status != 200) {
    return false;
  }
  if (!pending.empty() && !receiverGone) {
    emit(pending, false);
  }
  return true;
}

}  // namespace spindrake::vexoapi
