#include "engine_standin/controls.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/gofmt.h"

namespace spindrake::standin {

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Splits before unescaping, so an escaped slash stays inside its segment: "/v1/a%2Fb" gives "v1"
// and "a/b". A trailing slash adds an empty last segment, which counts towards the size checked in
// FeaturePatchOf.
std::vector<std::string> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    auto plain = base::PathUnescape(seg);
    out.push_back(plain ? *plain : seg);
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

// The feature patch a recorded call carried, if it is a feature edit.
std::optional<FeaturePatchRecord> FeaturePatchOf(const RecordedRequest& r) {
  FeaturePatchRecord out;
  if (r.path == "/spindrake.v1.FeatureService/UpdateFeature" ||
      r.path == "/spindrake.v1.FeatureService/BatchUpdateFeatures") {
    auto msg = base::ParseJSON(r.body);
    if (!msg || !msg->is_object()) {
      return std::nullopt;
    }
    out.grpc = true;
    out.batch = r.path.ends_with("/BatchUpdateFeatures");
    out.session_id = msg->value("sessionId", "");
    out.feature_id = msg->value("featureId", "");
    // Bytes fields are base64 in the message's JSON form.
    auto bytes = base::Base64Decode(msg->value("patchJson", ""));
    // A patch that cannot be parsed is recorded as null, so the edit still shows up in the list.
    out.patch = base::ParseJSON(bytes ? *bytes : std::string()).value_or(base::Json());
    return out;
  }
  if (r.method != "PUT" && r.method != "POST") {
    return std::nullopt;
  }
  auto seg = PathSegments(r.path);
  // "/v1/process/s1/feature/f2" splits into five segments, with the session in seg[2] and the
  // feature in seg[4]. This form takes PUT only, the batch form POST as well.
  if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "process" && seg[3] == "feature" && r.method == "PUT") {
    out.feature_id = seg[4];
  } else if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "process" && seg[3] == "features" &&
             seg[4] == "batch") {
    out.batch = true;
  } else {
    return std::nullopt;
  }
  out.session_id = seg[2];
  out.patch = base::ParseJSON(r.body).value_or(base::Json());
  return out;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      return v;
    }
  }
  return {};
}

void Controls::AddFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

std::optional<Fault> Controls::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  // The oldest matching fault wins, so a broad one added early hides a narrower one until it is
  // used up.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((it->path.empty() || it->path == path) && (it->method.empty() || it->method == method)) {
      // Copied first, because erase destroys the entry. A fault with count 2 serves two calls and
      // is removed by the second.
      Fault f = *it;
      if (--it->count <= 0) {
        faults_.erase(it);
      }
      return f;
    }
  }
  return std::nullopt;
}

void Controls::Record(RecordedRequest r) {
  std::lock_guard lock(mu_);
  // The key and the patch are read from r before it is moved into last_, so that move has to stay
  // last.
  std::string key = Key(r.method, r.path);
  counts_[key]++;
  if (auto patch = FeaturePatchOf(r)) {
    patches_.push_back(std::move(*patch));
  }
  last_[key] = std::move(r);
}

std::optional<RecordedRequest> Controls::LastRequest(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(Key(method, path));
  if (it == last_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<FeaturePatchRecord> Controls::FeaturePatches() const {
  std::lock_guard lock(mu_);
  return patches_;
}

int Controls::CallCount(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(Key(method, path));
  return it == counts_.end() ? 0 : it->second;
}

void Controls::Reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  last_.clear();
  counts_.clear();
  patches_.clear();
}

bool Controls::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the flag, hence the negation. The mutex is released during the wait, so other
  // calls are not held up.
  return !cv_.wait_for(lock, d, [this] { return shutdown_; });
}

void Controls::Shutdown() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

std::optional<Fault> FaultFromJSON(const base::Json& j) {
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
    return std::nullopt;
  }
  Fault f;
  f.path = j["path"].get<std::string>();
  if (auto it = j.find("method"); it != j.end() && it->is_string()) {
    f.method = it->get<std::string>();
  }
  // An optional field of the wrong type is skipped, but an integer status outside 100 to 599
  // rejects the whole fault.
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) {
    int s = it->get<int>();
    if (s < 100 || s > 599) {
      return std::nullopt;
    }
    f.status = s;
  }
  if (auto it = j.find("body"); it != j.end()) {
    f.body = it->is_string() ? it->get<std::string>() : base::DumpJSON(*it);
  }
  if (auto it = j.find("content_type"); it != j.end() && it->is_string()) {
    f.content_type = it->get<std::string>();
  }
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) {
        f.headers[k] = v.get<std::string>();
      }
    }
  }
  if (auto it = j.find("delay_ms"); it != j.end() && it->is_number_integer()) {
    // Limited to ten minutes; a negative delay becomes 0.
    f.delay = std::chrono::milliseconds(std::clamp<long long>(it->get<long long>(), 0, 600000));
  }
  if (auto it = j.find("count"); it != j.end() && it->is_number_integer()) {
    f.count = std::max(1, it->get<int>());
  }
  if (auto it = j.find("grpc_code"); it != j.end() && it->is_number_integer()) {
    int c = it->get<int>();
    // Code 0 is OK in gRPC, so it cannot stand for a failure.
    if (c <= 0) {
      return std::nullopt;
    }
    f.grpc_code = c;
  }
  if (auto it = j.find("grpc_message"); it != j.end() && it->is_string()) {
    f.grpc_message = it->get<std::string>();
  }
  if (auto it = j.find("engine_detail"); it != j.end() && it->is_object()) {
    f.engine_detail = *it;
  }
  if (auto it = j.find("grpc_reply"); it != j.end() && it->is_object()) {
    f.grpc_reply = *it;
  }
  return f;
}

}  // namespace spindrake::standin
