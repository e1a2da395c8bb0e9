#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace spindrake::standin {

// A canned answer or delay for the next calls of one route. `path` is the
// escaped request path without query ("/v1/process/abc"); an empty method
// matches every method.
struct Fault {
  std::string method{};
  std::string path{};            // empty: every path (a stalled engine)
  std::optional<int> status{};  // absent: only delay, then serve normally
  std::string body{};
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers{};
  std::chrono::milliseconds delay{0};
  int count = 1;
  // gRPC calls use the method "POST" and the path "/<package>.<Service>/<Method>".
  std::optional<int> grpc_code{};           // fail with this status code
  std::string grpc_message{};               // ... and this status message
  std::optional<base::Json> engine_detail{};  // EngineErrorDetail (protobuf JSON) packed into the status details
  std::optional<base::Json> grpc_reply{};     // answer with this reply (protobuf JSON) instead
};

struct RecordedRequest {
  std::string method;
  std::string path;   // escaped, without query
  std::string query;  // raw, without "?"
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string remote_addr;

  std::string Header(const std::string& name) const;  // letter case ignored
};

// One feature patch as the engine received it, over either protocol.
struct FeaturePatchRecord {
  std::string session_id;
  std::string feature_id;  // empty for a batch edit
  bool batch = false;
  bool grpc = false;
  base::Json patch;  // the patch object as sent (a batch's keeps its ids)
};

// Test controls shared by every protocol front end: fault switches, request
// records and call counts. Safe to use from any thread.
class Controls {
 public:
  void AddFault(Fault f);
  // The fault for this call, if any; consumes one of its uses.
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path);

  void Record(RecordedRequest r);
  std::optional<RecordedRequest> LastRequest(const std::string& method, const std::string& path) const;
  int CallCount(const std::string& method, const std::string& path) const;
  // Every feature and batch feature patch received, oldest first (taken
  // from the recorded requests of those calls).
  std::vector<FeaturePatchRecord> FeaturePatches() const;

  // Clears faults, records and counts.
  void Reset();

  // Sleeps up to `d`; returns early (false) once Shutdown was called.
  bool Sleep(std::chrono::milliseconds d);
  void Shutdown();

 private:
  static std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;                          // guarded by mu_
  std::vector<Fault> faults_;                      // guarded by mu_
  std::map<std::string, RecordedRequest> last_;    // guarded by mu_
  std::map<std::string, int> counts_;              // guarded by mu_
  std::vector<FeaturePatchRecord> patches_;        // guarded by mu_
};

// Reads a fault from the JSON of the control path:
// {"method","path","status","body","content_type","headers","delay_ms","count",
//  "grpc_code","grpc_message","engine_detail","grpc_reply"}.
std::optional<Fault> FaultFromJSON(const base::Json& j);

}  // namespace spindrake::standin
