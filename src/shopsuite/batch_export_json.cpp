/*
 * Ties the members of the batch export's records to their JSON keys, one static table per record
 * type, and hands each table out by reference. The pointer parameter is unnamed and never read:
 * its type alone picks the overload. The records nest, since a job status holds profile statuses,
 * warnings and a manifest, and the manifest holds files, warnings and a summary, so a key changed
 * in an inner table changes the outer documents too.
 */
#include "shopsuite/batch_export_json.h"

namespace spindrake::shopsuite {

using codec::Field;

const codec::RecordSpec<BatchExportWarning>& RecordSpecOf(const BatchExportWarning*) {
  using R = BatchExportWarning;
  // Built on the first call and kept for the rest of the program, so callers may hold the
  // reference. The language makes that first initialization happen once even when several threads
  // arrive together.
  static const codec::RecordSpec<R> spec{
      "BatchExportWarning",
      {
          Field<&R::Code>("code"),
          Field<&R::Severity>("severity"),
          Field<&R::ProfileKey>("profile_key"),
          Field<&R::Message>("message"),
      },
  };
  return spec;
}

const codec::RecordSpec<BatchExportManifestFile>& RecordSpecOf(const BatchExportManifestFile*) {
  using R = BatchExportManifestFile;
  // Only the label is marked OmitEmpty, so a reader of the manifest has to cope with a missing
  // "display_label" but not with a missing path or hash.
  static const codec::RecordSpec<R> spec{
      "BatchExportManifestFile",
      {
          Field<&R::Path>("path"),
          Field<&R::ProfileKey>("profile_key"),
          Field<&R::DisplayLabel>("display_label").OmitEmpty(),
          Field<&R::SHA256>("sha256"),
          Field<&R::Bytes>("bytes"),
      },
  };
  return spec;
}

const codec::RecordSpec<BatchExportManifestSummary>& RecordSpecOf(const BatchExportManifestSummary*) {
  using R = BatchExportManifestSummary;
  // No total is marked OmitEmpty: a zero, such as no failed profiles, is a result in its own
  // right.
  static const codec::RecordSpec<R> spec{
      "BatchExportManifestSummary",
      {
          Field<&R::TotalProfiles>("total_profiles"),
          Field<&R::CompletedProfiles>("completed_profiles"),
          Field<&R::FailedProfiles>("failed_profiles"),
          Field<&R::TotalFiles>("total_files"),
          Field<&R::TotalBytes>("total_bytes"),
          Field<&R::TotalParts>("total_parts"),
          Field<&R::TotalQuantity>("total_quantity"),
          Field<&R::TotalPierces>("total_pierces"),
          Field<&R::TotalCutLengthMm>("total_cut_length_mm"),
          Field<&R::TotalRuntimeSec>("total_runtime_sec"),
          Field<&R::TotalGrossWeightKg>("total_gross_weight_kg"),
          Field<&R::TotalNetWeightKg>("total_net_weight_kg"),
      },
  };
  return spec;
}

const codec::RecordSpec<BatchExportManifest>& RecordSpecOf(const BatchExportManifest*) {
  using R = BatchExportManifest;
  // The process id is the one optional key here.
  static const codec::RecordSpec<R> spec{
      "BatchExportManifest",
      {
          Field<&R::SchemaVersion>("schema_version"),
          Field<&R::JobName>("job_name"),
          Field<&R::ProcessID>("process_id").OmitEmpty(),
          Field<&R::GeneratedAtISO>("generated_at_iso"),
          Field<&R::Files>("files"),
          Field<&R::Warnings>("warnings"),
          Field<&R::Summary>("summary"),
      },
  };
  return spec;
}

const codec::RecordSpec<BatchExportProfileStatus>& RecordSpecOf(const BatchExportProfileStatus*) {
  using R = BatchExportProfileStatus;
  // The error has no OmitEmpty mark, so an empty text, not a missing key, stands for no error.
  static const codec::RecordSpec<R> spec{
      "BatchExportProfileStatus",
      {
          Field<&R::BatchID>("batch_id"),
          Field<&R::ProfileKey>("profile_key"),
          Field<&R::DisplayLabel>("display_label"),
          Field<&R::FolderName>("folder_name"),
          Field<&R::Status>("status"),
          Field<&R::FileCount>("file_count"),
          Field<&R::Error>("error"),
      },
  };
  return spec;
}

const codec::RecordSpec<BatchExportJobStatus>& RecordSpecOf(const BatchExportJobStatus*) {
  using R = BatchExportJobStatus;
  // Of all these keys only the manifest may be left out; the file name, address and error are
  // unmarked even when they are empty.
  static const codec::RecordSpec<R> spec{
      "BatchExportJobStatus",
      {
          Field<&R::JobID>("job_id"),
          Field<&R::ProcessID>("process_id"),
          Field<&R::Status>("status"),
          Field<&R::TotalProfiles>("total_profiles"),
          Field<&R::CompletedProfiles>("completed_profiles"),
          Field<&R::CurrentProfile>("current_profile"),
          Field<&R::ZipFilename>("zip_filename"),
          Field<&R::DownloadURL>("download_url"),
          Field<&R::Error>("error"),
          Field<&R::Profiles>("profiles"),
          Field<&R::Warnings>("warnings"),
          Field<&R::Manifest>("manifest").OmitEmpty(),
      },
  };
  return spec;
}

}  // namespace spindrake::shopsuite
