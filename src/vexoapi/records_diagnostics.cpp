/*
 * Maps browser error events and diagnostic log files to and from JSON through static tables, built
 * on the first call and shared afterwards. The two outer records wrap a list under a single key,
 * whose elements use the tables of the inner records. Log files alone have separate tables for
 * reading and writing, because the two directions prefer different key styles.
 */
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi {

using codec::Field;

// Only "message" is written unconditionally; the other keys vanish when their value is empty,
// which keeps sparse events short. No key has an alias, so each must arrive spelled as here.
const codec::RecordSpec<UIErrorEvent>& RecordSpecOf(const UIErrorEvent*) {
  using E = UIErrorEvent;
  static const codec::RecordSpec<E> spec{
      "UIErrorEvent",
      {
          Field<&E::Message>("message"),
          Field<&E::Source>("source").OmitEmpty(),
          Field<&E::Kind>("kind").OmitEmpty(),
          Field<&E::Action>("action").OmitEmpty(),
          Field<&E::Status>("status").OmitEmpty(),
          Field<&E::Endpoint>("endpoint").OmitEmpty(),
          Field<&E::ProcessID>("process_id").OmitEmpty(),
          Field<&E::MachineID>("machine_id").OmitEmpty(),
          Field<&E::Lineno>("lineno").OmitEmpty(),
          Field<&E::Colno>("colno").OmitEmpty(),
          Field<&E::Stack>("stack").OmitEmpty(),
          Field<&E::Timestamp>("timestamp").OmitEmpty(),
          Field<&E::UserAgent>("user_agent").OmitEmpty(),
          Field<&E::ActiveModel>("active_model").OmitEmpty(),
          Field<&E::URL>("url").OmitEmpty(),
          Field<&E::Extra>("extra").OmitEmpty(),
      }};
  return spec;
}

// The key has no OmitEmpty, so it is written even for a batch without events.
const codec::RecordSpec<UIErrorBatchRequest>& RecordSpecOf(const UIErrorBatchRequest*) {
  static const codec::RecordSpec<UIErrorBatchRequest> spec{"UIErrorBatchRequest",
                                                           {Field<&UIErrorBatchRequest::Events>("events")}};
  return spec;
}

const codec::RecordSpec<DiagnosticLogFile>& RecordSpecOf(const DiagnosticLogFile*) {
  using F = DiagnosticLogFile;
  // "filename" and "name" stand in for each other: a lone "name" of "a.log" fills both fields,
  // while two different values are both kept. The snake_case keys of the write table are also
  // aliases in the read table, so written output can be read back; renaming one there needs the
  // matching alias here.
  static const codec::RecordSpec<F> spec{
      "DiagnosticLogFile",
      // Read: camel keys first, the other form only fills an empty value.
      {
          Field<&F::Filename>("filename").Aliases("name"),
          Field<&F::Name>("name").Aliases("filename"),
          Field<&F::ContentBase64>("contentBase64").Aliases("content_base64"),
          Field<&F::Size>("size"),
          Field<&F::ModifiedAt>("modifiedAt").Aliases("modified_at"),
      },
      nullptr,
      // Written with the snake_case keys.
      {
          Field<&F::Filename>("filename"),
          Field<&F::Name>("name").OmitEmpty(),
          Field<&F::ContentBase64>("content_base64"),
          Field<&F::Size>("size").OmitEmpty(),
          Field<&F::ModifiedAt>("modified_at").OmitEmpty(),
      }};
  return spec;
}

// Like the batch above, keeps its key when there are no files to list.
const codec::RecordSpec<DiagnosticLogsResponse>& RecordSpecOf(const DiagnosticLogsResponse*) {
  static const codec::RecordSpec<DiagnosticLogsResponse> spec{"DiagnosticLogsResponse",
                                                              {Field<&DiagnosticLogsResponse::Files>("files")}};
  return spec;
}

}  // namespace spindrake::vexoapi
