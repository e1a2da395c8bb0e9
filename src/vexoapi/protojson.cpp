/*
 * Converts protobuf messages to and from JSON text through protobuf's own JSON utility. Both
 * functions refuse a null message before touching it and turn a failed library status into an
 * error that carries the library's message text.
 */
#include "vexoapi/protojson.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace spindrake::vexoapi {

namespace pbutil = google::protobuf::util;

base::Result<std::string> MarshalProtoJSON(const google::protobuf::Message* msg) {
  if (msg == nullptr) {
    return base::Fail("cannot marshal nil protobuf message");
  }
  pbutil::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = true;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = false;
  std::string out;
  auto st = pbutil::MessageToJsonString(*msg, &out, opts);
  if (!st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  return out;
}

base::Status UnmarshalProtoJSON(std::string_view data, google::protobuf::Message* msg) {
  if (msg == nullptr) {
    return base::Fail("cannot unmarshal into nil protobuf message");
  }
  pbutil::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  // The piece is built from pointer and length because a string_view need not end in NUL.
  auto st = pbutil::JsonStringToMessage(google::protobuf::StringPiece(data.data(), data.size()), msg, opts);
  if (!st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  return {};
}

}  // namespace spindrake::vexoapi
