/*
 * Turns results and failures of engine and shop calls into HTTP answers. writeAPIError sorts an
 * error by its shop class and hands what is left to writeEngineFailure; both end in
 * writePlainError. JSON goes out along two paths: text still to be escaped is escaped and moved
 * into the response body, while text escaped as it was written is sent from its own buffer, which
 * then returns to a small mutex-guarded pool shared by the requests.
 */
#include "server/engine_reply.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/http_server.h"
#include "app/shop_requests.h"
#include "vexoapi/api_error.h"

namespace spindrake::server {

void writePlainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  // Message text can come from the engine, so the browser is told not to guess a type and read it
  // as HTML.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeEngineFailure(httplib::Response& res, const base::Error& err) {
  if (const auto* api = base::As<vexoapi::APIError>(err)) {
    // A record with status 404 answers 404, while 0 or 200 would not read as a failure and becomes
    // 502.
    const int status = api->StatusCode >= 400 && api->StatusCode <= 599 ? static_cast<int>(api->StatusCode) : 502;
    writePlainError(res, status, api->Message);
    return;
  }
  writePlainError(res, 502, err.message());
}

void writeAPIError(httplib::Response& res, const base::Error& err) {
  if (app::IsShopError(err, app::ShopErrorClass::Validation)) {
    writePlainError(res, 400, err.message());
  } else if (app::IsShopError(err, app::ShopErrorClass::BuiltInMachineProfile)) {
    writePlainError(res, 403, err.message());
  } else if (app::IsShopError(err, app::ShopErrorClass::NotFound)) {
    writePlainError(res, 404, err.message());
  } else {
    writeEngineFailure(res, err);
  }
}

void writeJSONText(httplib::Response& res, int status, std::string_view json) {
  res.status = status;
  res.set_content(base::EscapeJSONForHTML(json) + "\n", "application/json");
}

namespace {

// A couple of large answers' buffers; a larger one is let go.
class AnswerBuffers {
 public:
  std::string Take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) {
      return {};
    }
    std::string out = std::move(kept_.back());
    kept_.pop_back();
    return out;
  }
  void Give(std::string&& buf) {
    // Judged by capacity, not length: a short answer can sit in a huge buffer, and clear below
    // leaves that memory held.
    if (buf.capacity() > kLargest) {
      return;
    }
    buf.clear();
    std::lock_guard lock(mu_);
    if (kept_.size() < kKept) {
      kept_.push_back(std::move(buf));
    }
  }

 private:
  static constexpr size_t kKept = 2;
  static constexpr size_t kLargest = size_t{8} << 20;
  std::mutex mu_;
  std::vector<std::string> kept_;  // guarded by mu_
};

// Never destroyed: an answer may be let go as the process ends.
AnswerBuffers& answerBuffers() {
  static auto* buffers = new AnswerBuffers;
  return *buffers;
}

base::Status writeJSON(httplib::Response& res, int status, base::Result<std::string> json, bool escaped) {
  if (!json) {
    writePlainError(res, 500, json.error().message());
    return base::Fail(json.error());
  }
  // A large list is not copied on its way out.
  if (!escaped) {
    base::EscapeJSONForHTMLInPlace(*json);
  }
  json->push_back('\n');
  res.status = status;
  if (!escaped) {
    setContent(res, std::move(*json), "application/json");
    return {};
  }
  // Sent from where it is; the buffer goes back once the answer is out.
  std::shared_ptr<const std::string> body(new std::string(std::move(*json)), [](std::string* buf) {
    answerBuffers().Give(std::move(*buf));
    delete buf;
  });
  SetSharedContent(res, std::move(body), "application/json");
  return {};
}

}  // namespace

base::Status writeJSONReply(httplib::Response& res, int status, base::Result<std::string> json) {
  return writeJSON(res, status, std::move(json), false);
}

base::Status writeEscapedJSONReply(httplib::Response& res, int status, base::Result<std::string> json) {
  return writeJSON(res, status, std::move(json), true);
}

std::string takeAnswerBuffer() { return answerBuffers().Take(); }

void setContent(httplib::Response& res, std::string body, std::string_view contentType) {
  res.body = std::move(body);
  // set_header adds to a multimap, so an earlier Content-Type would otherwise be sent beside this
  // one.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", std::string(contentType));
}

bool acceptsJSON(const httplib::Request& req) {
  return req.get_header_value("Accept").find("application/json") != std::string::npos;
}

bool isJSONRequest(const httplib::Request& req) {
  return req.get_header_value("Content-Type").find("application/json") != std::string::npos;
}

}  // namespace spindrake::server
