#pragma once

// The browser's UI error reports and the engine's diagnostic log files.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// One error the browser reported; every key but "message" is left out when
// empty or zero.
struct UIErrorEvent {
  std::string Message;
  std::string Source;
  std::string Kind;
  std::string Action;
  std::int64_t Status = 0;
  std::string Endpoint;
  std::string ProcessID;
  std::string MachineID;
  std::int64_t Lineno = 0;
  std::int64_t Colno = 0;
  std::string Stack;
  std::string Timestamp;
  std::string UserAgent;
  std::string ActiveModel;
  std::string URL;
  std::map<std::string, base::Json> Extra;
};

// The HTTP body of a report.
struct UIErrorBatchRequest {
  std::vector<UIErrorEvent> Events;
};

// One log file of the engine. Read with the lowerCamel keys ahead of the
// snake_case ones; "filename" and "name" fill each other.
struct DiagnosticLogFile {
  std::string Filename;
  std::string Name;
  std::string ContentBase64;
  std::int64_t Size = 0;
  std::string ModifiedAt;
};

struct DiagnosticLogsResponse {
  std::vector<DiagnosticLogFile> Files;
};

const codec::RecordSpec<UIErrorEvent>& RecordSpecOf(const UIErrorEvent*);
const codec::RecordSpec<UIErrorBatchRequest>& RecordSpecOf(const UIErrorBatchRequest*);
const codec::RecordSpec<DiagnosticLogFile>& RecordSpecOf(const DiagnosticLogFile*);
const codec::RecordSpec<DiagnosticLogsResponse>& RecordSpecOf(const DiagnosticLogsResponse*);

}  // namespace spindrake::vexoapi

namespace spindrake::vexoapi {

// One page of the engine's diagnostic log as it sends it.
struct DiagnosticLogsRaw {
  std::string LogsJSON;    // the engine's JSON, raw bytes
  std::string NextCursor;  // empty when absent
};

}  // namespace spindrake::vexoapi
