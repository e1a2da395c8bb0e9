#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Message;
}

namespace spindrake::vexoapi {

// Protocol JSON with the process-wide options: declared JSON names, enums by
// name, fields without presence always written, optional and message fields
// only when set, no indentation.
base::Result<std::string> MarshalProtoJSON(const google::protobuf::Message* msg);
// Accepts JSON names and field names alike and ignores unknown keys.
base::Status UnmarshalProtoJSON(std::string_view data, google::protobuf::Message* msg);

}  // namespace spindrake::vexoapi
