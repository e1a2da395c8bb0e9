/*
 * Answers three engine calls with fixed data: a count of reported UI errors, a filtered page of
 * log entries and a set of constant metrics. The log call walks a static list in cursor order,
 * using a severity rank to drop entries below the requested level. None of the handlers touches
 * the engine state.
 */
#include "engine_standin/grpc_engine_calls.h"

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"

namespace spindrake::standin {

namespace {

using base::Json;

// A few fixed log entries, newest last, with a cursor per entry.
const Json& CannedLogEntries() {
  static const Json entries = Json::array({
      {{"cursor", "1"}, {"level", "info"}, {"message", "engine started"}, {"ts", "2024-01-15T00:00:00Z"}},
      {{"cursor", "2"}, {"level", "warn"}, {"message", "slow geometry import"}, {"ts", "2024-01-15T00:00:01Z"}},
      {{"cursor", "3"}, {"level", "error"}, {"message", "feature detection failed"}, {"ts", "2024-01-15T00:00:02Z"}},
  });
  return entries;
}

// Orders levels so they can be compared; an unknown or empty level ranks as info (1).
int LevelRank(const std::string& level) {
  if (level == "debug") {
    return 0;
  }
  if (level == "info") {
    return 1;
  }
  if (level == "warn" || level == "warning") {
    return 2;
  }
  return level == "error" ? 3 : 1;
}

}  // namespace

grpc::Status ServeReportUiErrors(EngineState&, const spindrake::v1::ReportUiErrorsRequest& req,
                                 spindrake::v1::ReportUiErrorsResponse* reply) {
  auto parsed = base::ParseJSON(req.errors_json());
  if (!parsed || !parsed->is_array()) {
    return ErrorStatus(grpc::StatusCode::INVALID_ARGUMENT, "errors_json must be a JSON array");
  }
  // Elements are counted whatever their type, so an empty array is accepted with 0.
  reply->set_accepted(static_cast<uint32_t>(parsed->size()));
  return grpc::Status::OK;
}

grpc::Status ServeGetDiagnosticLogs(EngineState&, const spindrake::v1::GetDiagnosticLogsRequest& req,
                                    spindrake::v1::GetDiagnosticLogsResponse* reply) {
  const int minRank = req.has_min_level() ? LevelRank(req.min_level()) : 0;
  // A cursor that does not start with a number reads as 0, which starts from the oldest entry.
  const int since = req.has_since_cursor() ? std::atoi(req.since_cursor().c_str()) : 0;
  Json out = Json::array();
  std::string last;
  for (const auto& e : CannedLogEntries()) {
    const std::string cursor = e["cursor"].get<std::string>();
    if (std::atoi(cursor.c_str()) <= since || LevelRank(e["level"].get<std::string>()) < minRank) {
      continue;
    }
    // Checked after the filters and before the append, so skipped entries do not use up the limit
    // and a limit of 0 returns none.
    if (req.has_limit() && out.size() >= req.limit()) {
      break;
    }
    out.push_back(e);
    last = cursor;
  }
  reply->set_logs_json(base::DumpJSON({{"entries", out}, {"count", out.size()}}));
  // With since 1, level warn and limit 1, entry 2 is returned and the next cursor is "2"; an empty
  // page leaves it unset.
  if (!last.empty()) {
    reply->set_next_cursor(last);
  }
  return grpc::Status::OK;
}

grpc::Status ServeGetMetrics(EngineState&, const spindrake::v1::GetMetricsRequest&,
                             spindrake::v1::GetMetricsResponse* reply) {
  reply->set_active_sessions(0);
  reply->set_active_jobs(0);
  reply->set_total_requests(0);
  reply->set_metrics_json(base::DumpJSON({{"engine", "spin-drake-engine"}, {"uptime_ok", true}}));
  return grpc::Status::OK;
}

}  // namespace spindrake::standin
