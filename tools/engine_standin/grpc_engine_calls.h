#pragma once

// The stand-in's EngineService calls beyond the identity: UI error reports,
// diagnostic logs and metrics. Canned and deterministic; the gate (recording,
// token, faults) runs before these.

#include <grpcpp/grpcpp.h>

#include "spindrake/v1/engine.pb.h"

namespace spindrake::standin {

struct EngineState;

grpc::Status ServeReportUiErrors(EngineState& st, const spindrake::v1::ReportUiErrorsRequest& req,
                                 spindrake::v1::ReportUiErrorsResponse* reply);
grpc::Status ServeGetDiagnosticLogs(EngineState& st, const spindrake::v1::GetDiagnosticLogsRequest& req,
                                    spindrake::v1::GetDiagnosticLogsResponse* reply);
grpc::Status ServeGetMetrics(EngineState& st, const spindrake::v1::GetMetricsRequest& req,
                             spindrake::v1::GetMetricsResponse* reply);

}  // namespace spindrake::standin
