#pragma once

// The stand-in's SessionService calls for creating and following sessions:
// create from an upload, status through the processing stages, the event
// stream, CAD bytes, settings, machine switch and job cancel. The gate
// (recording, token, faults) runs before these.

#include <grpcpp/grpcpp.h>

#include "spindrake/v1/session.grpc.pb.h"

namespace spindrake::standin {

struct EngineState;

grpc::Status ServeCreateSession(EngineState& st, const spindrake::v1::CreateSessionRequest& req,
                                spindrake::v1::CreateSessionResponse* reply);
grpc::Status ServeGetSessionStatus(EngineState& st, const std::string& id,
                                   spindrake::v1::GetSessionStatusResponse* reply);
grpc::Status ServeStreamSessionEvents(EngineState& st, grpc::ServerContext* ctx, const std::string& id,
                                      grpc::ServerWriter<spindrake::v1::StreamSessionEventsResponse>* writer);
grpc::Status ServeGetSessionCadBytes(EngineState& st, const std::string& id,
                                     spindrake::v1::GetSessionCadBytesResponse* reply);
grpc::Status ServeUpdateSessionSettings(EngineState& st, const std::string& id,
                                        const spindrake::v1::UpdateSessionSettingsRequest& req,
                                        spindrake::v1::UpdateSessionSettingsResponse* reply);
grpc::Status ServeSetSessionMachine(EngineState& st, const std::string& id,
                                    const spindrake::v1::SetSessionMachineRequest& req,
                                    spindrake::v1::SetSessionMachineResponse* reply);
grpc::Status ServeCancelJob(EngineState& st, const spindrake::v1::CancelJobRequest& req,
                            spindrake::v1::CancelJobResponse* reply);

}  // namespace spindrake::standin
